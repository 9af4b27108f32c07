/*
 * Wraps libldap for the directory backend: it opens a main handle and an optional search handle on
 * one URI, negotiates StartTLS, binds both, reads single entries and sends modifies, and maps
 * libldap result codes to the backend's codes. Every call first checks the shared failed_ and
 * failureCode_ state: once a wait has run out or the server has gone away, ReadEntry, SendModify,
 * BindSimple and WaitResult answer at once without touching the network. The expected order is
 * Open or Connect, then BindWithoutPassword or BindSimple, then reads and modifies. The search
 * handle is bound only after the main handle's bind succeeds, and with the same bind. Report and
 * Fail write the notices, and Fail writes only the first one.
 */
#include "directory/ldap_connection.h"

#include <sasl/sasl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

struct CodeMapping {
  int ldapCode;
  Code code;
};

// FromLdap scans this table linearly. Several LDAP codes share one backend code: both
// LDAP_NO_SUCH_OBJECT and LDAP_INVALID_DN_SYNTAX become kErrNoSuchEntry. A code that is not
// listed, LDAP_REFERRAL for example, falls through to kErrSystemFailure.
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
    {LDAP_TIMEOUT, kErrTimeLimit},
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

// Frees the array from ldap_get_values_len when it leaves scope, so the `continue` in ReadEntry's
// attribute loop leaks nothing.
struct ValuesOwner {
  berval** values = nullptr;
  ~ValuesOwner() {
    if (values != nullptr) ldap_value_free_len(values);
  }
};

// Frees a string that libldap allocated through ldap_get_option. StringOption copies it into a
// std::string before this destructor runs.
struct TextOwner {
  char* text = nullptr;
  ~TextOwner() {
    if (text != nullptr) ldap_memfree(text);
  }
};

// A time limit from libldap's configuration, or `fallback` where none is set
// (libldap's default is no limit at all).
timeval ConfiguredLimit(LDAP* handle, int option, timeval fallback) {
  // ldap_get_option hands back an allocated copy of the timeval. It is copied out and freed before
  // the value is checked.
  timeval* configured = nullptr;
  if (ldap_get_option(handle, option, &configured) != LDAP_OPT_SUCCESS || configured == nullptr) {
    return fallback;
  }
  timeval limit = *configured;
  ldap_memfree(configured);
  // A zero or negative limit counts as unset. For example, {0, 0} yields the fallback, so a
  // configured 0 s cannot turn every waiting ldap_result into a poll.
  if (limit.tv_sec < 0 || (limit.tv_sec == 0 && limit.tv_usec <= 0)) return fallback;
  return limit;
}

// Outcomes the backend handles itself; libldap's text would only alarm.
bool IsQuiet(int rc) {
  return rc == LDAP_SUCCESS || rc == LDAP_ASSERTION_FAILED || rc == LDAP_SIZELIMIT_EXCEEDED ||
         rc == LDAP_ADMINLIMIT_EXCEEDED || rc == LDAP_NO_SUCH_ATTRIBUTE ||
         rc == LDAP_TYPE_OR_VALUE_EXISTS || rc == LDAP_CONSTRAINT_VIOLATION || rc == LDAP_TIMEOUT ||
         rc == LDAP_REFERRAL;
}

std::string Seconds(const timeval& limit) {
  // Rounds a partial second up for the notice: {120, 500000} prints "121", and {30, 0} prints
  // "30".
  return std::to_string(limit.tv_sec + (limit.tv_usec > 0 ? 1 : 0));
}

// A handle for the URI; libldap connects it on first use.
LDAP* NewHandle(const std::string& uri) {
  LDAP* handle = nullptr;
  if (ldap_initialize(&handle, uri.c_str()) != LDAP_SUCCESS) return nullptr;
  if (handle == nullptr) return nullptr;
  const int version = LDAP_VERSION3;
  // Protocol version 3 is set before the handle's first use, which is when libldap connects.
  ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap does not chase referrals. A referral comes back as an LDAP_REFERRAL result, and
  // ModifyResult turns its URIs into the caller's list.
  ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return handle;
}

// Returns "" when the option is unset or the query fails. The returned std::string is built before
// TextOwner frees libldap's copy.
std::string StringOption(LDAP* ld, int option) {
  TextOwner value;
  if (ldap_get_option(ld, option, &value.text) != LDAP_OPT_SUCCESS || value.text == nullptr) {
    return "";
  }
  return value.text;
}

// The SASL identities read from libldap's options. An empty string means the option is not
// configured.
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
  // Walks libldap's interact array up to its SASL_CB_LIST_END terminator and fills in each prompt.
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
      // Any prompt other than user, authname or realm (a password prompt, for instance) makes the
      // whole bind fail.
      return LDAP_OTHER;
    }
    // Order of preference: the configured value, then the mechanism's own default, then an empty
    // answer.
    const char* answer = !configured->empty()        ? configured->c_str()
                         : interact->defresult != nullptr ? interact->defresult
                                                          : "";
    // The answer points into `defaults` or into defresult. `defaults` lives in BindWithoutPassword
    // for the whole bind.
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
  // Reached only for a value outside the enum's three cases.
  return LDAP_MOD_REPLACE;
}

// The LDAPMod records of one modify operation, pointing into the
// modifications they were made from.
class ModArray {
 public:
  // Each record's LDAPMod points into that record's own vectors and into the caller's strings, so
  // `modifications` must outlive this object.
  explicit ModArray(const std::vector<LdapModification>& modifications)
      : records_(modifications.size()) {
    // records_ is sized once: the pointers below point into it.
    for (size_t i = 0; i < modifications.size(); ++i) {
      const LdapModification& modification = modifications[i];
      Record& record = records_[i];
      for (const std::string& value : modification.values) {
        record.bervals.push_back(ViewAsBerval(value));
      }
      // The pointers are taken only after bervals has stopped growing, because a later push_back
      // could reallocate it and leave them dangling.
      for (berval& value : record.bervals) record.berPointers.push_back(&value);
      record.berPointers.push_back(nullptr);
      // LDAP_MOD_BVALUES tells libldap to read mod_bvalues (binary-safe lengths) rather than
      // NUL-terminated strings.
      record.mod.mod_op = ModOperation(modification.operation) | LDAP_MOD_BVALUES;
      record.mod.mod_type = const_cast<char*>(modification.attribute.c_str());
      record.mod.mod_bvalues = record.berPointers.data();
      pointers_.push_back(&record.mod);
    }
    // ldap_modify_ext expects a null-terminated array of LDAPMod pointers.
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

// If ldap_get_option fails, rc keeps LDAP_SERVER_DOWN. If the handle recorded LDAP_SUCCESS, the
// caller still gets LDAP_SERVER_DOWN, so a failed call is never read as success.
int LastResultCode(LDAP* handle) {
  int rc = LDAP_SERVER_DOWN;
  if (handle != nullptr) ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
  return rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc;
}

// Copies no bytes: bv_val points into `bytes`.
berval ViewAsBerval(const std::string& bytes) {
  berval value;
  value.bv_len = static_cast<ber_len_t>(bytes.size());
  value.bv_val = const_cast<char*>(bytes.data());
  return value;
}

// Reads each configured limit (or the fallback) into the members, then writes it back to the
// handle so libldap itself also enforces the fallback. A null handle, meaning no search handle,
// leaves the members as they are.
void LdapConnection::ApplyTimeLimits(LDAP* handle) {
  if (handle == nullptr) return;
  networkLimit_ = ConfiguredLimit(handle, LDAP_OPT_NETWORK_TIMEOUT, timeval{30, 0});
  resultLimit_ = ConfiguredLimit(handle, LDAP_OPT_TIMEOUT, timeval{120, 0});
  ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &networkLimit_);
  ldap_set_option(handle, LDAP_OPT_TIMEOUT, &resultLimit_);
}

std::string LdapConnection::NoAnswer() const {
  return "the LDAP server at '" + uri_ + "' gave no answer within " + Seconds(resultLimit_) +
         " s (TIMEOUT in ldap.conf, LDAPTIMEOUT); the run ends";
}

void LdapConnection::Fail(Code code, const std::string& why) {
  // Only the first failure is recorded and announced. Later calls keep the first code and stay
  // silent.
  if (failed_) return;
  failed_ = true;
  failureCode_ = code;
  if (notice_) notice_("quorbix: " + why + "\n");
}

void LdapConnection::Report(LDAP* handle, int rc) {
  if (IsQuiet(rc)) return;
  // A lost server marks the connection failed even when there is no notice sink, so later calls
  // stop trying.
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
    // The connection is gone: later calls fail at once instead of trying.
    failureCode_ = kErrTransportFailure;
    failed_ = true;
  }
  if (!notice_) return;
  std::string line = std::string("quorbix: LDAP: ") + ldap_err2string(rc);
  // The server's diagnostic text, when present, is appended in parentheses after libldap's generic
  // text.
  const std::string diagnostic =
      handle != nullptr ? StringOption(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE) : std::string();
  if (!diagnostic.empty()) line += " (" + diagnostic + ")";
  notice_(line + "\n");
}

int LdapConnection::WaitResult(LDAP* handle, int messageId, int all, bool wait,
                               LDAPMessage** message, int* rc) {
  // A failed connection answers without waiting. The failure code is mapped back to libldap's
  // vocabulary, and a time limit becomes LDAP_TIMEOUT.
  if (failed_) {
    *rc = failureCode_ == kErrTimeLimit ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
    return -1;
  }
  // A {0, 0} timeout makes ldap_result poll. A waiting call gets a copy of resultLimit_.
  timeval noWait{0, 0};
  timeval limit = resultLimit_;
  const int got = ldap_result(handle, messageId, all, wait ? &limit : &noWait, message);
  if (got > 0) {
    *rc = LDAP_SUCCESS;
    return got;
  }
  if (got == 0 && !wait) {
    *rc = LDAP_SUCCESS;
    return 0;
  }
  // A timeout on a waiting call abandons the request and fails the whole connection with the
  // no-answer notice.
  if (got == 0) {
    ldap_abandon_ext(handle, messageId, nullptr, nullptr);
    Fail(kErrTimeLimit, NoAnswer());
    *rc = LDAP_TIMEOUT;
    return -1;
  }
  *rc = LastResultCode(handle);
  Report(handle, *rc);
  return -1;
}

Code LdapConnection::Open() {
  // The generation is bumped even when NewHandle fails, so earlier message ids stop counting
  // either way.
  ++generation_;
  ld_ = NewHandle(uri_);
  if (ld_ == nullptr) return kErrTransportFailure;
  ApplyTimeLimits(ld_);
  searchLd_ = withSearchHandle_ ? NewHandle(uri_) : nullptr;
  ApplyTimeLimits(searchLd_);
  searchBound_ = false;
  // A fresh pair of handles clears any earlier failure. The old handles must already be closed,
  // because they are overwritten without an unbind.
  failed_ = false;
  encrypted_ = false;   // new handles are in clear until Connect's StartTLS
  return kSuccess;
}

Code LdapConnection::StartTls(LDAP* handle) {
  int messageId = 0;
  int rc = ldap_start_tls(handle, nullptr, nullptr, &messageId);
  if (rc == LDAP_SUCCESS) {
    MessageOwner result;
    // When the wait fails, rc already holds WaitResult's code. When the reply cannot be parsed, rc
    // becomes LDAP_OTHER. Otherwise rc is the server's answer to StartTLS.
    if (WaitResult(handle, messageId, LDAP_MSG_ALL, true, &result.message, &rc) > 0 &&
        ldap_parse_result(handle, result.message, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
            LDAP_SUCCESS) {
      rc = LDAP_OTHER;
    }
  }
  if (rc == LDAP_TIMEOUT) return kErrTimeLimit;
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) return kErrTransportFailure;
  // The server answered, and not with success: it offers no StartTLS (an
  // unknown operation, or TLS not set up on its side).
  if (rc != LDAP_SUCCESS) return kErrNoSuchClass;
  // The server agreed, so the TLS handshake and certificate check happen here.
  rc = ldap_install_tls(handle);
  if (rc == LDAP_SUCCESS) return kSuccess;
  std::string why = StringOption(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE);
  if (why.empty()) why = ldap_err2string(rc);
  if (notice_) {
    notice_("quorbix: TLS with the LDAP server at '" + uri_ + "' failed: " + why +
            "; its certificate is not trusted or not valid for its name (TLS_CACERT and "
            "TLS_REQCERT in ldap.conf)\n");
  }
  // The failure is set directly rather than through Fail, because the TLS-specific notice has just
  // been written.
  failed_ = true;
  failureCode_ = kErrTransportFailure;
  return kErrTransportFailure;
}

bool PasswordMayGoInClear(std::string_view uri, const char* setting) {
  if (setting != nullptr && std::string_view(setting) == "allow") return true;
  const std::string text(uri);
  if (!base::AsciiLowered(text).starts_with("ldap:")) return true;   // ldaps: TLS; ldapi: local
  LDAPURLDesc* description = nullptr;
  if (ldap_url_parse(text.c_str(), &description) != LDAP_URL_SUCCESS) return false;
  const std::string host =
      base::AsciiLowered(description->lud_host != nullptr ? description->lud_host : "");
  ldap_free_urldesc(description);
  return host.empty() || host == "localhost" || host.starts_with("127.") || host == "::1" ||
         host == "[::1]";
}

bool LdapConnection::ClearTextAllowed() const {
  // Reads the environment on each call.
  return PasswordMayGoInClear(uri_, std::getenv("QUORBIX_LDAP_CLEARTEXT"));
}

Code LdapConnection::Connect() {
  if (const Code code = Open(); code != kSuccess) return code;
  encrypted_ = base::AsciiLowered(uri_).starts_with("ldaps:");
  if (base::AsciiLowered(uri_).starts_with("ldap:")) {
    Code code = StartTls(ld_);
    // The search handle tries StartTLS only after the main handle succeeded.
    if (code == kSuccess && searchLd_ != nullptr) code = StartTls(searchLd_);
    if (code == kSuccess) {
      encrypted_ = true;
    } else if (code == kErrTimeLimit) {
      Fail(kErrTimeLimit, NoAnswer());
      return code;
    } else if (code == kErrTransportFailure) {
      // StartTls may already have failed the connection with its TLS notice. Otherwise the
      // handle's last code is reported.
      if (!failed_) Report(ld_, LastResultCode(ld_));
      return code;
    } else {
      // No StartTLS on offer: both handles go on in clear, made afresh
      // so that neither carries the refused request's state.
      Close();
      // Open bumps the generation again, so nothing sent over the refused handles stays valid.
      if (const Code reopened = Open(); reopened != kSuccess) return reopened;
    }
  }
  // Asks for no attributes: the read only forces libldap to connect and exchange one request.
  char noAttributes[] = LDAP_NO_ATTRS;
  char* attributes[] = {noAttributes, nullptr};
  MessageOwner result;
  timeval limit = resultLimit_;
  const int rc = ldap_search_ext_s(ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                   nullptr, nullptr, &limit, 0, &result.message);
  if (rc == LDAP_TIMEOUT) {
    Fail(kErrTimeLimit, NoAnswer());
    return kErrTimeLimit;
  }
  // Any answer except a transport failure, a refusal included, shows the server is reachable, so
  // Connect succeeds.
  const Code code = FromLdap(rc);
  if (code == kErrTransportFailure) {
    Report(ld_, rc);
    return code;
  }
  return kSuccess;
}

// Leaves failed_ and encrypted_ as they are. Open resets them.
void LdapConnection::Close() {
  if (searchLd_ != nullptr) ldap_unbind_ext_s(searchLd_, nullptr, nullptr);
  searchLd_ = nullptr;
  searchBound_ = false;
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

bool UriServesTree(const std::string& uri, std::string_view tree) {
  LDAPURLDesc* description = nullptr;
  if (ldap_url_parse(uri.c_str(), &description) != LDAP_URL_SUCCESS) return false;
  const std::string host = description->lud_host != nullptr ? description->lud_host : "";
  ldap_free_urldesc(description);
  if (tree.empty()) return false;
  if (base::EqualsIgnoringCase(tree, host)) return true;
  return host.empty() && base::EqualsIgnoringCase(tree, "localhost");
}

void LdapConnection::BindSearchHandle(const std::function<int(LDAP*)>& bind) {
  // When there is no search handle or its bind fails, searchBound_ is false and SearchHandle()
  // returns nullptr.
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
  // Captures mechanism and defaults by reference. LDAP_SASL_QUIET keeps libldap from prompting,
  // and AnswerSaslQuietly supplies every answer instead.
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
  // An empty password is refused before anything is sent; the server would treat it as an
  // anonymous bind.
  if (password.empty()) return kErrFailedAuthentication;
  if (!encrypted_ && !ClearTextAllowed()) {
    if (notice_) {
      notice_("quorbix: the LDAP server at '" + uri_ +
              "' offers no StartTLS; the password is not sent in clear to a host that is not "
              "this machine (QUORBIX_LDAP_CLEARTEXT=allow permits it)\n");
    }
    return kErrNoAccess;
  }
  const std::optional<std::string> dn = NdsToDn(user);
  if (!dn) return kErrFailedAuthentication;
  // A local copy of the password, so it can be overwritten with zeros once the binds are done.
  std::string secret(password);
  berval credentials = ViewAsBerval(secret);
  // Sends an asynchronous bind so the wait goes through WaitResult and its time limit, rather than
  // blocking without bound.
  auto bind = [&](LDAP* handle) {
    int messageId = 0;
    int rc = ldap_sasl_bind(handle, dn->c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                            nullptr, &messageId);
    if (rc != LDAP_SUCCESS) return rc;
    MessageOwner result;
    if (WaitResult(handle, messageId, LDAP_MSG_ALL, true, &result.message, &rc) < 0) {
      return rc;
    }
    if (ldap_parse_result(handle, result.message, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
        LDAP_SUCCESS) {
      rc = LDAP_OTHER;
    }
    return rc;
  };
  // Checked only now, after the clear-text and DN checks, so those refusals come first.
  if (failed_) return failureCode_;
  const int rc = bind(ld_);
  // The search handle is bound only after the main bind succeeded, with the same credentials.
  if (rc == LDAP_SUCCESS) BindSearchHandle(bind);
  // WaitResult has already failed the connection and written its notice, so there is no Report on
  // this path.
  if (rc == LDAP_TIMEOUT) {
    std::fill(secret.begin(), secret.end(), '\0');
    return kErrTimeLimit;
  }
  Report(ld_, rc);
  // The copy of the password does not outlive the binds.
  std::fill(secret.begin(), secret.end(), '\0');
  return FromLdap(rc);
}

Code LdapConnection::ReadEntry(const std::string& dn,
                               const std::vector<std::string>& ldapAttributes,
                               FoundValues* found) {
  if (ld_ == nullptr) return kErrTransportFailure;
  if (failed_) return failureCode_;
  std::vector<char*> attributes;
  // A null-terminated array of attribute names that point into `ldapAttributes`.
  for (const std::string& name : ldapAttributes) attributes.push_back(const_cast<char*>(name.c_str()));
  attributes.push_back(nullptr);
  MessageOwner result;
  int messageId = 0;
  // No per-call time limit is passed to the search itself; the wait below enforces resultLimit_.
  int rc = ldap_search_ext(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                           attributes.data(), 0, nullptr, nullptr, nullptr, 0, &messageId);
  // A failed wait has told its own failure already.
  bool reported = false;
  if (rc == LDAP_SUCCESS) {
    // A failed wait has already reported itself, so the `reported` flag suppresses a second notice
    // below.
    if (WaitResult(ld_, messageId, LDAP_MSG_ALL, true, &result.message, &rc) <= 0) {
      reported = true;
    } else if (ldap_parse_result(ld_, result.message, &rc, nullptr, nullptr, nullptr, nullptr,
                                 0) != LDAP_SUCCESS) {
      rc = LDAP_OTHER;
    }
  }
  if (rc == LDAP_TIMEOUT) return kErrTimeLimit;
  if (rc != LDAP_SUCCESS) {
    if (!reported) Report(ld_, rc);
    return FromLdap(rc);
  }
  LDAPMessage* entry = ldap_first_entry(ld_, result.message);
  if (entry == nullptr) return kErrNoSuchEntry;
  // `found` is cleared only once an entry has arrived, so on any failure the caller's map is left
  // untouched.
  found->clear();
  for (const std::string& name : ldapAttributes) {
    ValuesOwner values;
    values.values = ldap_get_values_len(ld_, entry, name.c_str());
    if (values.values == nullptr) continue;
    // Keys are lowercased names. An attribute with no values gets no key at all.
    std::vector<std::string>& raw = (*found)[base::AsciiLowered(name)];
    for (berval** value = values.values; *value != nullptr; ++value) {
      raw.emplace_back((*value)->bv_val, (*value)->bv_len);
    }
  }
  return kSuccess;
}

int LdapConnection::Modify(const std::string& dn,
                           const std::vector<LdapModification>& modifications,
                           std::vector<std::string>* referrals) {
  int messageId = 0;
  const int rc = SendModify(dn, modifications, &messageId);
  if (rc != LDAP_SUCCESS) return rc;
  // The dereference relies on ModifyResult never returning nullopt when waiting: WaitResult turns
  // a timeout into -1.
  return *ModifyResult(messageId, true, referrals);
}

int LdapConnection::SendModify(const std::string& dn,
                               const std::vector<LdapModification>& modifications,
                               int* messageId, LDAPControl** controls) {
  // libldap encodes the request before it returns: the records need not
  // outlive the call.
  if (ld_ == nullptr) return LDAP_SERVER_DOWN;
  if (failed_) return failureCode_ == kErrTimeLimit ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
  // The records only need to live for this call.
  ModArray mods(modifications);
  const int rc = ldap_modify_ext(ld_, dn.c_str(), mods.Get(), controls, nullptr, messageId);
  // Report stays silent on LDAP_SUCCESS, so only a failed send is announced.
  Report(ld_, rc);
  return rc;
}

std::optional<int> LdapConnection::ModifyResult(int messageId, bool wait,
                                                std::vector<std::string>* referrals) {
  if (ld_ == nullptr) return LDAP_SERVER_DOWN;
  MessageOwner result;
  int rc = LDAP_OTHER;
  const int got = WaitResult(ld_, messageId, LDAP_MSG_ALL, wait, &result.message, &rc);
  // nullopt comes only when not waiting and nothing has arrived.
  if (got == 0) return std::nullopt;
  if (got < 0) return rc;
  char** referred = nullptr;
  if (ldap_parse_result(ld_, result.message, &rc, nullptr, nullptr, &referred, nullptr, 0) !=
      LDAP_SUCCESS) {
    rc = LDAP_OTHER;
  }
  // The list is replaced only when the server named referral URIs. The array is freed whether or
  // not the caller asked for it.
  if (referred != nullptr) {
    if (referrals != nullptr) {
      referrals->clear();
      for (char** uri = referred; *uri != nullptr; ++uri) referrals->emplace_back(*uri);
    }
    ber_memvfree(reinterpret_cast<void**>(referred));
  }
  // LDAP_REFERRAL and the other outcomes the backend handles itself are quiet in Report.
  Report(ld_, rc);
  return rc;
}

}  // namespace quorbix::directory
