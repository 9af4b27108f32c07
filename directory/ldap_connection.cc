#include "directory/ldap_connection.h"

#include <sasl/sasl.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

struct CodeMapping {
  int ldapCode;
  Code code;
};

constexpr CodeMapping kCodeTable[] = {
    {LDAP_SUCCESS, kSuccess},
    {LDAP_NO_SUCH_OBJECT, kErrNoSuchEntry},
    {LDAP_INVALID_DN_SYNTAX, kErrNoSuchEntry},
    {LDAP_NO_SUCH_ATTRIBUTE, kErrNoSuchAttribute},
    {LDAP_UNDEFINED_TYPE, kErrIllegalAttribute},
    {LDAP_OBJECT_CLASS_VIOLATION, kErrIllegalAttribute},
    {LDAP_INVALID_CREDENTIALS, kErrFailedAuthentication},
    {LDAP_INAPPROPRIATE_AUTH, kErrFailedAuthentication},
    {LDAP_INSUFFICIENT_ACCESS, kErrNoAccess},
    {LDAP_STRONG_AUTH_REQUIRED, kErrNoAccess},
    {LDAP_CONFIDENTIALITY_REQUIRED, kErrNoAccess},
    {LDAP_SERVER_DOWN, kErrTransportFailure},
    {LDAP_CONNECT_ERROR, kErrTransportFailure},
    {LDAP_TIMEOUT, kErrTransportFailure},
    {LDAP_BUSY, kErrBusy},
    {LDAP_UNAVAILABLE, kErrBusy},
    {LDAP_CONSTRAINT_VIOLATION, kErrSyntaxViolation},
    {LDAP_INVALID_SYNTAX, kErrSyntaxViolation},
    {LDAP_TYPE_OR_VALUE_EXISTS, kErrDuplicateValue},
    {LDAP_ASSERTION_FAILED, kErrConcurrentChange},
    {LDAP_FILTER_ERROR, kErrInvalidRequest},
    {LDAP_PARAM_ERROR, kErrInvalidRequest},
    {LDAP_NO_MEMORY, kErrInsufficientMemory},
};

struct ValuesOwner {
  berval** values = nullptr;
  ~ValuesOwner() {
    if (values != nullptr) ldap_value_free_len(values);
  }
};

struct TextOwner {
  char* text = nullptr;
  ~TextOwner() {
    if (text != nullptr) ldap_memfree(text);
  }
};

// A handle for the URI; libldap connects it on first use.
LDAP* NewHandle(const std::string& uri) {
  LDAP* handle = nullptr;
  if (ldap_initialize(&handle, uri.c_str()) != LDAP_SUCCESS) return nullptr;
  if (handle == nullptr) return nullptr;
  const int version = LDAP_VERSION3;
  ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return handle;
}

std::string StringOption(LDAP* ld, int option) {
  TextOwner value;
  if (ldap_get_option(ld, option, &value.text) != LDAP_OPT_SUCCESS || value.text == nullptr) {
    return "";
  }
  return value.text;
}

struct SaslDefaults {
  std::string authcid;
  std::string authzid;
  std::string realm;
};

// Answers what a password-less mechanism may ask with libldap's configured
// values (or the mechanism's defaults); anything else, a password above all,
// fails the bind: then a login is needed.
int AnswerSaslQuietly(LDAP*, unsigned, void* defaultsPointer, void* interactPointer) {
  const auto* defaults = static_cast<const SaslDefaults*>(defaultsPointer);
  for (auto* interact = static_cast<sasl_interact_t*>(interactPointer); interact->id != SASL_CB_LIST_END;
       ++interact) {
    const std::string* configured = nullptr;
    if (interact->id == SASL_CB_USER) {
      configured = &defaults->authzid;
    } else if (interact->id == SASL_CB_AUTHNAME) {
      configured = &defaults->authcid;
    } else if (interact->id == SASL_CB_GETREALM) {
      configured = &defaults->realm;
    } else {
      return LDAP_OTHER;
    }
    const char* answer = !configured->empty()        ? configured->c_str()
                         : interact->defresult != nullptr ? interact->defresult
                                                          : "";
    interact->result = answer;
    interact->len = static_cast<unsigned>(std::strlen(answer));
  }
  return LDAP_SUCCESS;
}

int ModOperation(LdapModification::Operation operation) {
  switch (operation) {
    case LdapModification::kAdd: return LDAP_MOD_ADD;
    case LdapModification::kDelete: return LDAP_MOD_DELETE;
    case LdapModification::kReplace: return LDAP_MOD_REPLACE;
  }
  return LDAP_MOD_REPLACE;
}

// The LDAPMod records of one modify operation, pointing into the
// modifications they were made from.
class ModArray {
 public:
  explicit ModArray(const std::vector<LdapModification>& modifications)
      : records_(modifications.size()) {
    // records_ is sized once: the pointers below point into it.
    for (size_t i = 0; i < modifications.size(); ++i) {
      const LdapModification& modification = modifications[i];
      Record& record = records_[i];
      for (const std::string& value : modification.values) {
        record.bervals.push_back(ViewAsBerval(value));
      }
      for (berval& value : record.bervals) record.berPointers.push_back(&value);
      record.berPointers.push_back(nullptr);
      record.mod.mod_op = ModOperation(modification.operation) | LDAP_MOD_BVALUES;
      record.mod.mod_type = const_cast<char*>(modification.attribute.c_str());
      record.mod.mod_bvalues = record.berPointers.data();
      pointers_.push_back(&record.mod);
    }
    pointers_.push_back(nullptr);
  }

  LDAPMod** Get() { return pointers_.data(); }

 private:
  struct Record {
    std::vector<berval> bervals;
    std::vector<berval*> berPointers;
    LDAPMod mod{};
  };
  std::vector<Record> records_;
  std::vector<LDAPMod*> pointers_;
};

}  // namespace

Code FromLdap(int ldapCode) {
  for (const CodeMapping& mapping : kCodeTable) {
    if (mapping.ldapCode == ldapCode) return mapping.code;
  }
  return kErrSystemFailure;
}

int LastResultCode(LDAP* handle) {
  int rc = LDAP_SERVER_DOWN;
  if (handle != nullptr) ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
  return rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc;
}

berval ViewAsBerval(const std::string& bytes) {
  berval value;
  value.bv_len = static_cast<ber_len_t>(bytes.size());
  value.bv_val = const_cast<char*>(bytes.data());
  return value;
}

Code LdapConnection::Open() {
  ld_ = NewHandle(uri_);
  if (ld_ == nullptr) return kErrTransportFailure;
  searchLd_ = NewHandle(uri_);
  searchBound_ = false;
  return kSuccess;
}

Code LdapConnection::Connect() {
  if (const Code code = Open(); code != kSuccess) return code;
  char noAttributes[] = LDAP_NO_ATTRS;
  char* attributes[] = {noAttributes, nullptr};
  MessageOwner result;
  const int rc = ldap_search_ext_s(ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                   nullptr, nullptr, nullptr, 0, &result.message);
  const Code code = FromLdap(rc);
  return code == kErrTransportFailure ? code : kSuccess;
}

void LdapConnection::Close() {
  if (searchLd_ != nullptr) ldap_unbind_ext_s(searchLd_, nullptr, nullptr);
  searchLd_ = nullptr;
  searchBound_ = false;
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

bool LdapConnection::ServesTree(std::string_view tree) const {
  LDAPURLDesc* description = nullptr;
  if (ldap_url_parse(uri_.c_str(), &description) != LDAP_URL_SUCCESS) return false;
  const std::string host = description->lud_host != nullptr ? description->lud_host : "";
  ldap_free_urldesc(description);
  if (tree.empty()) return false;
  if (base::EqualsIgnoringCase(tree, host)) return true;
  return host.empty() && base::EqualsIgnoringCase(tree, "localhost");
}

void LdapConnection::BindSearchHandle(const std::function<int(LDAP*)>& bind) {
  searchBound_ = searchLd_ != nullptr && bind(searchLd_) == LDAP_SUCCESS;
}

bool LdapConnection::BindWithoutPassword() {
  if (ld_ == nullptr) return false;
  std::string mechanism = StringOption(ld_, LDAP_OPT_X_SASL_MECH);
  if (mechanism.empty() && base::AsciiLowered(uri_).starts_with("ldapi:")) mechanism = "EXTERNAL";
  if (mechanism.empty()) return false;
  SaslDefaults defaults{StringOption(ld_, LDAP_OPT_X_SASL_AUTHCID),
                        StringOption(ld_, LDAP_OPT_X_SASL_AUTHZID),
                        StringOption(ld_, LDAP_OPT_X_SASL_REALM)};
  auto bind = [&](LDAP* handle) {
    return ldap_sasl_interactive_bind_s(handle, nullptr, mechanism.c_str(), nullptr, nullptr,
                                        LDAP_SASL_QUIET, AnswerSaslQuietly, &defaults);
  };
  if (bind(ld_) != LDAP_SUCCESS) return false;
  BindSearchHandle(bind);
  return true;
}

Code LdapConnection::BindSimple(std::string_view user, std::string_view password) {
  if (ld_ == nullptr) return kErrTransportFailure;
  if (password.empty()) return kErrFailedAuthentication;
  const std::optional<std::string> dn = NdsToDn(user);
  if (!dn) return kErrFailedAuthentication;
  std::string secret(password);
  berval credentials = ViewAsBerval(secret);
  auto bind = [&](LDAP* handle) {
    return ldap_sasl_bind_s(handle, dn->c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr);
  };
  const int rc = bind(ld_);
  if (rc == LDAP_SUCCESS) BindSearchHandle(bind);
  // The copy of the password does not outlive the binds.
  std::fill(secret.begin(), secret.end(), '\0');
  return FromLdap(rc);
}

Code LdapConnection::ReadEntry(const std::string& dn,
                               const std::vector<std::string>& ldapAttributes,
                               FoundValues* found) {
  if (ld_ == nullptr) return kErrTransportFailure;
  std::vector<char*> attributes;
  for (const std::string& name : ldapAttributes) attributes.push_back(const_cast<char*>(name.c_str()));
  attributes.push_back(nullptr);
  MessageOwner result;
  const int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                   attributes.data(), 0, nullptr, nullptr, nullptr, 0,
                                   &result.message);
  if (rc != LDAP_SUCCESS) return FromLdap(rc);
  LDAPMessage* entry = ldap_first_entry(ld_, result.message);
  if (entry == nullptr) return kErrNoSuchEntry;
  found->clear();
  for (const std::string& name : ldapAttributes) {
    ValuesOwner values;
    values.values = ldap_get_values_len(ld_, entry, name.c_str());
    if (values.values == nullptr) continue;
    std::vector<std::string>& raw = (*found)[base::AsciiLowered(name)];
    for (berval** value = values.values; *value != nullptr; ++value) {
      raw.emplace_back((*value)->bv_val, (*value)->bv_len);
    }
  }
  return kSuccess;
}

int LdapConnection::Modify(const std::string& dn,
                           const std::vector<LdapModification>& modifications) {
  if (ld_ == nullptr) return LDAP_SERVER_DOWN;
  ModArray mods(modifications);
  return ldap_modify_ext_s(ld_, dn.c_str(), mods.Get(), nullptr, nullptr);
}

int LdapConnection::SendModify(const std::string& dn,
                               const std::vector<LdapModification>& modifications,
                               int* messageId) {
  // libldap encodes the request before it returns: the records need not
  // outlive the call.
  ModArray mods(modifications);
  return ldap_modify_ext(ld_, dn.c_str(), mods.Get(), nullptr, nullptr, messageId);
}

std::optional<int> LdapConnection::ModifyResult(int messageId, bool wait) {
  if (ld_ == nullptr) return LDAP_SERVER_DOWN;
  timeval noWait{0, 0};
  MessageOwner result;
  const int got =
      ldap_result(ld_, messageId, LDAP_MSG_ALL, wait ? nullptr : &noWait, &result.message);
  if (got == 0) return std::nullopt;
  if (got < 0) return LastResultCode(ld_);
  int rc = LDAP_OTHER;
  if (ldap_parse_result(ld_, result.message, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
      LDAP_SUCCESS) {
    rc = LDAP_OTHER;
  }
  return rc;
}

}  // namespace quorbix::directory
