// The LDAP backend. Names and attribute names are mapped by names.h; values
// travel as the server holds them: integers as decimal text, streams as octet
// strings. Inside a unit the object's attributes are read once, changes are
// kept here and sent at EndUnit as one modify that deletes each old value and
// adds the new one, so that a change made meanwhile by another client makes
// the whole modify fail instead of being overwritten.
//
// A search page brings the tool's attributes of the objects it names along,
// and the unit of such an object starts from them instead of reading the
// object again: one read and at most one modify per object. Values read with
// the page may be older than a read at the start of the unit would be; the
// modify's delete of exactly those values still fails when another client
// changed them, and the unit's rerun reads the object afresh.
//
// Searches run on a second connection of their own, bound as the first one
// is: one plain search whose entries are read as they are wanted, so the
// server streams the result at its own pace and the unread rest waits in the
// connection, not in memory. A server that cuts the search at a size limit
// is asked again in pages (paged-results control), leaving out the names
// already handed on. Without a second connection every search is paged.
#define LDAP_DEPRECATED 0
#include "directory/ldap_backend.h"

#include <lber.h>
#include <ldap.h>
#include <sasl/sasl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

// --- Result codes -----------------------------------------------------------

struct CodeMapping {
  int ldapCode;
  Code code;
};

// Every LDAP result code the backend tells apart; all others are
// kErrSystemFailure.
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

Code FromLdap(int ldapCode) {
  for (const CodeMapping& mapping : kCodeTable) {
    if (mapping.ldapCode == ldapCode) return mapping.code;
  }
  return kErrSystemFailure;
}

// --- Small owners of libldap allocations ---------------------------------------

struct MessageOwner {
  LDAPMessage* message = nullptr;
  ~MessageOwner() {
    if (message != nullptr) ldap_msgfree(message);
  }
};

struct ValuesOwner {
  berval** values = nullptr;
  ~ValuesOwner() {
    if (values != nullptr) ldap_value_free_len(values);
  }
};

struct ControlOwner {
  LDAPControl* control = nullptr;
  ~ControlOwner() {
    if (control != nullptr) ldap_control_free(control);
  }
};

struct ControlsOwner {
  LDAPControl** controls = nullptr;
  ~ControlsOwner() {
    if (controls != nullptr) ldap_controls_free(controls);
  }
};

struct BerOwner {
  BerElement* ber = nullptr;
  ~BerOwner() {
    if (ber != nullptr) ber_free(ber, 0);
  }
};

struct TextOwner {
  char* text = nullptr;
  ~TextOwner() {
    if (text != nullptr) ldap_memfree(text);
  }
};

berval ViewAsBerval(const std::string& bytes) {
  berval value;
  value.bv_len = static_cast<ber_len_t>(bytes.size());
  value.bv_val = const_cast<char*>(bytes.data());
  return value;
}

// --- Names and values -----------------------------------------------------------

using base::EqualsIgnoringCase;

// The LDAP names of kToolAttributes, and the same in lower case (the keys
// of a unit's attributes).
const std::vector<std::string>& ToolLdapAttributes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const ToolAttribute& tool : kToolAttributes) result.push_back(std::string(tool.ldap));
    return result;
  }();
  return names;
}

const std::vector<std::string>& ToolLdapKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> result;
    for (const std::string& name : ToolLdapAttributes()) result.push_back(base::AsciiLowered(name));
    return result;
  }();
  return keys;
}

// Objects whose attributes came with a search page and wait for their units
// to start: at most this many, and this many bytes of values; beyond, the
// oldest pages go (their objects are then read by their units).
constexpr size_t kPrefetchedObjectLimit = 1024;
constexpr size_t kPrefetchedByteLimit = 16u << 20;

bool IsSingleValued(std::string_view attribute) {
  const int32_t syntax = SyntaxOf(attribute);
  return syntax == kSyntaxInteger || syntax == kSyntaxStream;
}

// RFC 4515 escaping of an assertion value. With `keepWildcards`, '*' stays a
// wildcard (runs of it collapse into one); every other special is escaped,
// so no value can change the structure of the filter around it.
std::string EscapeFilterValue(std::string_view value, bool keepWildcards) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*' && keepWildcards) {
      if (result.empty() || result.back() != '*') result += '*';
    } else if (c == '*' || c == '(' || c == ')' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      result += '\\';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0f];
    } else {
      result += c;
    }
  }
  return result;
}

// The LDAP form of one value of `attribute`: integers in decimal, everything
// else as its bytes.
std::optional<std::string> EncodeValue(std::string_view attribute, const AttributeValue& value) {
  const int32_t syntax = SyntaxOf(attribute);
  if ((syntax == kSyntaxInteger || syntax == kSyntaxStream) && value.syntax != syntax) {
    return std::nullopt;
  }
  if (syntax == kSyntaxInteger) return std::to_string(value.integer);
  return value.data;
}

Code DecodeValues(std::string_view attribute, std::vector<std::string> raw,
                  std::vector<AttributeValue>* values) {
  const int32_t syntax = SyntaxOf(attribute);
  std::vector<AttributeValue> decoded;
  for (std::string& text : raw) {
    AttributeValue value;
    value.syntax = syntax;
    if (syntax == kSyntaxInteger) {
      int64_t number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size() ||
          number < std::numeric_limits<int32_t>::min() ||
          number > std::numeric_limits<int32_t>::max()) {
        return kErrSyntaxViolation;
      }
      value.integer = static_cast<int32_t>(number);
    } else if (syntax == kSyntaxClassName) {
      value.data = NdsAttributeName(text);
    } else {
      value.data = std::move(text);
    }
    decoded.push_back(std::move(value));
  }
  *values = std::move(decoded);
  return kSuccess;
}

// --- SASL interaction ---------------------------------------------------------------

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

std::string StringOption(LDAP* ld, int option) {
  TextOwner value;
  if (ldap_get_option(ld, option, &value.text) != LDAP_OPT_SUCCESS || value.text == nullptr) {
    return "";
  }
  return value.text;
}

// --- The backend ------------------------------------------------------------------

// One attribute of the object of an open unit: as read, and as changed since.
struct AttributeState {
  bool presentAtStart = false;
  std::vector<std::string> startValues;
  bool present = false;
  std::vector<std::string> values;

  bool Changed() const {
    if (present != presentAtStart) return true;
    if (!present || values == startValues) return false;
    if (values.size() != startValues.size()) return true;
    std::vector<std::string> before = startValues;
    std::vector<std::string> after = values;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    return before != after;
  }
};

struct Unit {
  std::string object;
  std::optional<std::string> dn;
  // The tool's attributes were read: one of them not in `attributes` is
  // absent from the object.
  bool fetched = false;
  // Keyed by the lower-case LDAP attribute name.
  std::map<std::string, AttributeState> attributes;
};

// Lower-case LDAP attribute names of the attributes present, with their
// values.
using FoundValues = std::map<std::string, std::vector<std::string>>;

// What one search page brought along for one object: its DN as the server
// gave it and its tool attributes.
struct PrefetchedObject {
  std::string dn;
  FoundValues values;
};

// The objects of one search page, by the NDS names it handed out.
struct PrefetchedPage {
  std::map<std::string, PrefetchedObject> objects;
  size_t bytes = 0;
};

bool IsToolKey(std::string_view key) {
  const std::vector<std::string>& keys = ToolLdapKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The unit key (lower case) of an attribute name as the server spells it.
std::string KeyOf(std::string_view ldapAttribute) {
  for (const std::string& key : ToolLdapKeys()) {
    if (EqualsIgnoringCase(key, ldapAttribute)) return key;
  }
  return base::AsciiLowered(ldapAttribute);
}

// Starts the unit's record of the attributes named by `wantedKeys` (lower
// case) from what was found; the values are taken out of `found`. Absent
// tool attributes need no record once the unit is marked `fetched`.
void SeedUnit(Unit& unit, const std::vector<std::string>& wantedKeys, FoundValues& found) {
  for (const std::string& key : wantedKeys) {
    AttributeState fresh;
    if (auto values = found.find(key); values != found.end()) {
      fresh.presentAtStart = fresh.present = true;
      fresh.startValues = values->second;
      fresh.values = std::move(values->second);
    } else if (IsToolKey(key)) {
      continue;
    }
    unit.attributes.emplace(key, std::move(fresh));
  }
}

class LdapBackend : public Backend {
 public:
  explicit LdapBackend(std::string uri) : uri_(std::move(uri)) {}
  ~LdapBackend() override { Close(); }
  LdapBackend(const LdapBackend&) = delete;
  LdapBackend& operator=(const LdapBackend&) = delete;

  Code Connect();

  Code SelectTree(std::string_view tree) override;
  bool IsAuthenticated() override;
  Code Login(std::string_view user, std::string_view password) override;
  Code Logout() override;
  Code ReadAttribute(std::string_view object, std::string_view attribute,
                     std::vector<AttributeValue>* values) override;
  Code Modify(std::string_view object, std::span<const Change> changes) override;
  Code ReadStream(std::string_view object, std::string_view attribute,
                  std::vector<uint8_t>* content) override;
  Code WriteStream(std::string_view object, std::string_view attribute,
                   std::span<const uint8_t> content) override;
  Code SearchPage(const SearchQuery& query, std::string* cookie,
                  std::vector<std::string>* names) override;
  Code BeginUnit(std::string_view object) override;
  Code EndUnit(std::string_view object) override;
  void SetUnitDepth(size_t depth) override { unitDepth_ = depth; }
  bool NextUnitOutcome(bool wait, std::string* object, Code* code) override;

 private:
  // A unit whose modify was sent and whose result has not been taken yet.
  struct SentUnit {
    Unit unit;
    int messageId = 0;
  };
  // The open search. The cookie handed to the caller tells how it goes on:
  // kStreamMark and a page count for a streamed search, kPagedMark and the
  // server's cookie for a paged one.
  struct SearchState {
    SearchQuery query;
    bool streaming = false;
    // Streamed: the search. Paged: the request for the page after the one
    // handed out last, sent as soon as its cookie arrived so that the server
    // prepares it while the caller works on the page before; 0 when none.
    int messageId = 0;
    LDAP* handle = nullptr;         // the connection messageId belongs to
    std::string serverCookie;      // paged: the cookie of the next page
    std::string handedOutCookie;   // the cookie handed to the caller last
    uint64_t pages = 0;
    bool finished = false;
    // Names a streamed search handed out, for the paged search that takes
    // over when the server cuts it; no longer kept once there are too many.
    std::unordered_set<std::string> handedOut;
    bool handedOutKept = true;
    bool skipHandedOut = false;
  };

  Code Initialize();
  void Close();
  bool InUnit(std::string_view object) const;
  // Reads `ldapAttributes` of the entry `dn` into `found` (lower-case names
  // of the attributes present with their values).
  Code ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                 FoundValues* found);
  // The NDS name of a search entry; its DN and tool attributes go into
  // `page` for the unit of that object (one pass over the entry). nullopt
  // for an entry whose name has no NDS form.
  std::optional<std::string> CollectEntry(LDAP* handle, LDAPMessage* entry, PrefetchedPage& page);
  // Keeps a page's objects for their units, within the cache's limits.
  void KeepPage(PrefetchedPage page);
  // The next names of the open search (search_), a streamed or a paged one.
  Code StreamPage(std::vector<std::string>* names);
  Code PagedPage(std::vector<std::string>* names);
  // Abandons the open search, if any.
  void EndSearch();
  // Binds the search connection as the main one was bound; without success
  // searches are made on the main connection.
  void BindSearchConnection(const std::function<int(LDAP*)>& bind);
  // What a search page brought along for `object`, taken out of the cache;
  // nullopt when nothing is kept.
  std::optional<PrefetchedObject> TakePrefetched(const std::string& object);
  // The unit's state of `ldapAttribute`, read from the server on first use.
  Code UnitAttribute(const std::string& ldapAttribute, AttributeState** state);
  Code ReadRaw(std::string_view object, std::string_view attribute,
               std::vector<std::string>* raw);
  // Sends one modify operation; libldap's result code.
  int ModifyNow(const std::string& dn, std::vector<LDAPMod*>& mods);
  // What EndUnit answers for `unit` once the server answered its modify
  // with `rc`.
  Code UnitOutcome(const Unit& unit, int rc);
  // Takes the result of the oldest sent unit into outcomes_; false when,
  // without `wait`, it has not arrived yet.
  bool TakeOldestResult(bool wait);
  // Takes every sent unit's result (a logout or the end of the connection
  // must not leave any behind unanswered).
  void SettleSentUnits();
  // Sends a search for `query` on `handle`: in pages with `pagedCookie`,
  // plain without; libldap's result code.
  int SendSearch(LDAP* handle, const SearchQuery& query, const std::string* pagedCookie,
                 int* messageId);
  // After a failed write-back: whether the server's values of the changed
  // attributes differ from those the unit started from.
  bool ChangedMeanwhile(const Unit& unit);

  std::string uri_;
  LDAP* ld_ = nullptr;
  LDAP* searchLd_ = nullptr;   // the searches' own connection
  bool searchBound_ = false;
  std::optional<Unit> unit_;
  std::deque<PrefetchedPage> prefetched_;   // oldest first
  size_t unitDepth_ = 0;
  std::deque<SentUnit> sentUnits_;                   // oldest first
  std::deque<std::pair<std::string, Code>> outcomes_;  // taken, not yet handed out
  std::optional<SearchState> search_;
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

Code LdapBackend::Initialize() {
  ld_ = NewHandle(uri_);
  if (ld_ == nullptr) return kErrTransportFailure;
  searchLd_ = NewHandle(uri_);
  searchBound_ = false;
  return kSuccess;
}

void LdapBackend::Close() {
  SettleSentUnits();
  search_.reset();   // the unbind ends the search with the connection
  if (searchLd_ != nullptr) ldap_unbind_ext_s(searchLd_, nullptr, nullptr);
  searchLd_ = nullptr;
  searchBound_ = false;
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

void LdapBackend::BindSearchConnection(const std::function<int(LDAP*)>& bind) {
  searchBound_ = searchLd_ != nullptr && bind(searchLd_) == LDAP_SUCCESS;
}

// Reads the root DSE once, which makes libldap connect (and negotiate TLS for
// ldaps://): an unreachable server shows here, not at the first real call.
// Any answer of the server, a refusal included, means it is there.
Code LdapBackend::Connect() {
  if (const Code code = Initialize(); code != kSuccess) return code;
  char noAttributes[] = LDAP_NO_ATTRS;
  char* attributes[] = {noAttributes, nullptr};
  MessageOwner result;
  const int rc = ldap_search_ext_s(ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                   nullptr, nullptr, nullptr, 0, &result.message);
  const Code code = FromLdap(rc);
  return code == kErrTransportFailure ? code : kSuccess;
}

Code LdapBackend::SelectTree(std::string_view tree) {
  LDAPURLDesc* description = nullptr;
  if (ldap_url_parse(uri_.c_str(), &description) != LDAP_URL_SUCCESS) return kErrUnknownTree;
  const std::string host = description->lud_host != nullptr ? description->lud_host : "";
  ldap_free_urldesc(description);
  if (tree.empty()) return kErrUnknownTree;
  if (EqualsIgnoringCase(tree, host)) return kSuccess;
  if (host.empty() && EqualsIgnoringCase(tree, "localhost")) return kSuccess;
  return kErrUnknownTree;
}

bool LdapBackend::IsAuthenticated() {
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
  BindSearchConnection(bind);
  return true;
}

Code LdapBackend::Login(std::string_view user, std::string_view password) {
  if (ld_ == nullptr) return kErrTransportFailure;
  // A simple bind with an empty password is an anonymous bind that servers
  // accept (RFC 4513 5.1.2); it must never count as a login.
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
  if (rc == LDAP_SUCCESS) BindSearchConnection(bind);
  std::fill(secret.begin(), secret.end(), '\0');
  return FromLdap(rc);
}

Code LdapBackend::Logout() {
  unit_.reset();
  // What was read under the login must not serve the next one.
  prefetched_.clear();
  Close();
  outcomes_.clear();
  // A fresh, unbound handle keeps later calls safe; it connects on first use.
  return Initialize();
}

bool LdapBackend::InUnit(std::string_view object) const {
  if (!unit_) return false;
  if (unit_->object == object) return true;
  const std::optional<std::string> dn = NdsToDn(object);
  return dn && unit_->dn && EqualsIgnoringCase(*dn, *unit_->dn);
}

Code LdapBackend::ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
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

Code LdapBackend::UnitAttribute(const std::string& ldapAttribute, AttributeState** state) {
  Unit& unit = *unit_;
  if (!unit.dn) return kErrNoSuchEntry;
  const std::string key = base::AsciiLowered(ldapAttribute);
  if (auto known = unit.attributes.find(key); known != unit.attributes.end()) {
    *state = &known->second;
    return kSuccess;
  }
  if (unit.fetched && IsToolKey(key)) {
    *state = &unit.attributes[key];   // read with the others, and absent
    return kSuccess;
  }
  std::vector<std::string> wanted;
  if (!unit.fetched) wanted = ToolLdapAttributes();
  if (std::none_of(wanted.begin(), wanted.end(),
                   [&](const std::string& name) { return base::AsciiLowered(name) == key; })) {
    wanted.push_back(ldapAttribute);
  }
  FoundValues found;
  if (const Code code = ReadEntry(*unit.dn, wanted, &found); code != kSuccess) return code;
  unit.fetched = true;
  std::vector<std::string> wantedKeys;
  for (const std::string& name : wanted) wantedKeys.push_back(base::AsciiLowered(name));
  SeedUnit(unit, wantedKeys, found);
  *state = &unit.attributes[key];   // absent when SeedUnit made no record
  return kSuccess;
}

// The raw values of an attribute, from the unit or from the server.
Code LdapBackend::ReadRaw(std::string_view object, std::string_view attribute,
                          std::vector<std::string>* raw) {
  const std::string ldapAttribute = LdapAttributeName(attribute);
  if (InUnit(object)) {
    AttributeState* state = nullptr;
    if (const Code code = UnitAttribute(ldapAttribute, &state); code != kSuccess) return code;
    if (!state->present) return kErrNoSuchAttribute;
    *raw = state->values;
    return kSuccess;
  }
  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  FoundValues found;
  if (const Code code = ReadEntry(*dn, {ldapAttribute}, &found); code != kSuccess) return code;
  auto values = found.find(base::AsciiLowered(ldapAttribute));
  if (values == found.end()) return kErrNoSuchAttribute;
  *raw = std::move(values->second);
  return kSuccess;
}

Code LdapBackend::ReadAttribute(std::string_view object, std::string_view attribute,
                                std::vector<AttributeValue>* values) {
  std::vector<std::string> raw;
  if (const Code code = ReadRaw(object, attribute, &raw); code != kSuccess) return code;
  return DecodeValues(attribute, std::move(raw), values);
}

Code LdapBackend::ReadStream(std::string_view object, std::string_view attribute,
                             std::vector<uint8_t>* content) {
  if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
  if (InUnit(object)) {
    // Straight from the unit's record, without a copy of the values first.
    AttributeState* state = nullptr;
    if (const Code code = UnitAttribute(LdapAttributeName(attribute), &state); code != kSuccess) {
      return code;
    }
    if (!state->present) return kErrNoSuchAttribute;
    if (state->values.empty()) return kErrNoSuchValue;
    content->assign(state->values.front().begin(), state->values.front().end());
    return kSuccess;
  }
  std::vector<std::string> raw;
  if (const Code code = ReadRaw(object, attribute, &raw); code != kSuccess) return code;
  if (raw.empty()) return kErrNoSuchValue;
  content->assign(raw.front().begin(), raw.front().end());
  return kSuccess;
}

int LdapBackend::ModifyNow(const std::string& dn, std::vector<LDAPMod*>& mods) {
  if (ld_ == nullptr) return LDAP_SERVER_DOWN;
  mods.push_back(nullptr);
  const int rc = ldap_modify_ext_s(ld_, dn.c_str(), mods.data(), nullptr, nullptr);
  mods.pop_back();
  return rc;
}

// The storage behind the LDAPMod records of one modify operation.
class ModList {
 public:
  void Add(int operation, const std::string& attribute, const std::vector<std::string>& values) {
    Record& record = records_.emplace_back();
    record.attribute = attribute;
    record.values = values;
    record.operation = operation;
  }
  std::vector<LDAPMod*>& Build() {
    pointers_.clear();
    for (Record& record : records_) {
      record.bervals.clear();
      for (const std::string& value : record.values) record.bervals.push_back(ViewAsBerval(value));
      record.berPointers.clear();
      for (berval& value : record.bervals) record.berPointers.push_back(&value);
      record.berPointers.push_back(nullptr);
      record.mod.mod_op = record.operation | LDAP_MOD_BVALUES;
      record.mod.mod_type = const_cast<char*>(record.attribute.c_str());
      record.mod.mod_bvalues = record.berPointers.data();
      pointers_.push_back(&record.mod);
    }
    return pointers_;
  }
  bool Empty() const { return records_.empty(); }

 private:
  struct Record {
    int operation = 0;
    std::string attribute;
    std::vector<std::string> values;
    std::vector<berval> bervals;
    std::vector<berval*> berPointers;
    LDAPMod mod{};
  };
  // Build() points into the records: no Add() after it.
  std::vector<Record> records_;
  std::vector<LDAPMod*> pointers_;
};

Code LdapBackend::Modify(std::string_view object, std::span<const Change> changes) {
  if (InUnit(object)) {
    // Applied to a copy first, so that a refused change leaves none applied.
    Unit& unit = *unit_;
    std::map<std::string, AttributeState> changed;
    for (const Change& change : changes) {
      const std::string ldapAttribute = LdapAttributeName(change.attribute);
      const std::string key = base::AsciiLowered(ldapAttribute);
      if (!changed.contains(key)) {
        AttributeState* state = nullptr;
        if (const Code code = UnitAttribute(ldapAttribute, &state); code != kSuccess) return code;
        changed.emplace(key, *state);
      }
      AttributeState& state = changed.at(key);
      const std::optional<std::string> value = EncodeValue(change.attribute, change.value);
      if (!value) return kErrSyntaxViolation;
      if (change.kind == kChangeAddValue) {
        if (state.present && (IsSingleValued(change.attribute) ||
                              std::find(state.values.begin(), state.values.end(), *value) !=
                                  state.values.end())) {
          return kErrDuplicateValue;
        }
        if (!state.present) state.values.clear();
        state.present = true;
        state.values.push_back(*value);
      } else if (change.kind == kChangeOverwriteValue) {
        state.present = true;
        state.values = {*value};
      } else {
        return kErrInvalidRequest;
      }
    }
    for (auto& [key, state] : changed) unit.attributes[key] = std::move(state);
    return kSuccess;
  }

  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  ModList mods;
  bool addsSingleValue = false;
  for (const Change& change : changes) {
    const std::optional<std::string> value = EncodeValue(change.attribute, change.value);
    if (!value) return kErrSyntaxViolation;
    if (change.kind == kChangeAddValue) {
      mods.Add(LDAP_MOD_ADD, LdapAttributeName(change.attribute), {*value});
      addsSingleValue = addsSingleValue || IsSingleValued(change.attribute);
    } else if (change.kind == kChangeOverwriteValue) {
      mods.Add(LDAP_MOD_REPLACE, LdapAttributeName(change.attribute), {*value});
    } else {
      return kErrInvalidRequest;
    }
  }
  if (mods.Empty()) return kSuccess;
  const int rc = ModifyNow(*dn, mods.Build());
  // A second value for a single-valued attribute is a constraint violation
  // to the server and a duplicate value to the directory's callers.
  if (rc == LDAP_CONSTRAINT_VIOLATION && addsSingleValue) return kErrDuplicateValue;
  return FromLdap(rc);
}

Code LdapBackend::WriteStream(std::string_view object, std::string_view attribute,
                              std::span<const uint8_t> content) {
  if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
  const std::string bytes(content.begin(), content.end());
  if (InUnit(object)) {
    AttributeState* state = nullptr;
    if (const Code code = UnitAttribute(LdapAttributeName(attribute), &state); code != kSuccess) {
      return code;
    }
    state->present = true;
    state->values = {bytes};
    return kSuccess;
  }
  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  ModList mods;
  mods.Add(LDAP_MOD_REPLACE, LdapAttributeName(attribute), {bytes});
  return FromLdap(ModifyNow(*dn, mods.Build()));
}

bool SameQuery(const SearchQuery& a, const SearchQuery& b) {
  return a.base == b.base && a.scope == b.scope && a.objectClass == b.objectClass &&
         a.namePattern == b.namePattern && a.pageSize == b.pageSize;
}

constexpr char kStreamMark = 'S';
constexpr char kPagedMark = 'P';
// Names of a streamed search remembered for a paged search taking over.
constexpr size_t kRememberedNames = 20000;

// libldap's result code after a failed call on `handle`.
int LastResultCode(LDAP* handle) {
  int rc = LDAP_SERVER_DOWN;
  if (handle != nullptr) ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
  return rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc;
}

int LdapBackend::SendSearch(LDAP* handle, const SearchQuery& query,
                            const std::string* pagedCookie, int* messageId) {
  if (handle == nullptr) return LDAP_SERVER_DOWN;
  const std::optional<std::string> base = NdsToDn(query.base);
  if (!base) return LDAP_NO_SUCH_OBJECT;
  int scope = 0;
  switch (query.scope) {
    case 0: scope = LDAP_SCOPE_BASE; break;
    case 1: scope = LDAP_SCOPE_ONELEVEL; break;
    case 2: scope = LDAP_SCOPE_SUBTREE; break;
    default: return LDAP_PARAM_ERROR;
  }
  std::string filter = "(cn=" + EscapeFilterValue(query.namePattern, true) + ")";
  if (!query.objectClass.empty()) {
    filter = "(&(objectClass=" + EscapeFilterValue(LdapAttributeName(query.objectClass), false) +
             ")" + filter + ")";
  }
  ControlOwner pageControl;
  LDAPControl* serverControls[] = {nullptr, nullptr};
  if (pagedCookie != nullptr) {
    const auto pageSize = static_cast<ber_int_t>(
        std::clamp<size_t>(query.pageSize, 1, std::numeric_limits<ber_int_t>::max()));
    berval requestCookie = ViewAsBerval(*pagedCookie);
    const int rc =
        ldap_create_page_control(handle, pageSize, &requestCookie, 0, &pageControl.control);
    if (rc != LDAP_SUCCESS) return rc;
    serverControls[0] = pageControl.control;
  }
  // The tool's attributes come along, for the units of the objects found.
  std::vector<char*> attributes;
  for (const std::string& name : ToolLdapAttributes()) {
    attributes.push_back(const_cast<char*>(name.c_str()));
  }
  attributes.push_back(nullptr);
  return ldap_search_ext(handle, base->c_str(), scope, filter.c_str(), attributes.data(), 0,
                         serverControls, nullptr, nullptr, LDAP_NO_LIMIT, messageId);
}

void LdapBackend::EndSearch() {
  if (search_ && search_->messageId != 0 && search_->handle != nullptr) {
    ldap_abandon_ext(search_->handle, search_->messageId, nullptr, nullptr);
  }
  search_.reset();
}

Code LdapBackend::SearchPage(const SearchQuery& query, std::string* cookie,
                             std::vector<std::string>* names) {
  if (ld_ == nullptr) return kErrTransportFailure;
  names->clear();
  if (query.scope < 0 || query.scope > 2) return kErrInvalidRequest;
  if (!NdsToDn(query.base)) return kErrNoSuchEntry;

  const bool goesOn = search_ && !cookie->empty() && *cookie == search_->handedOutCookie &&
                      SameQuery(search_->query, query);
  if (!goesOn) {
    EndSearch();
    SearchState state;
    state.query = query;
    if (!cookie->empty()) {
      // Only a paged search can be taken up again from its cookie.
      if ((*cookie)[0] != kPagedMark) return kErrInvalidRequest;
      state.serverCookie = cookie->substr(1);
    } else if (searchBound_) {
      state.streaming = true;
      state.handle = searchLd_;
      const int rc = SendSearch(searchLd_, query, nullptr, &state.messageId);
      if (rc != LDAP_SUCCESS) return FromLdap(rc);
    }
    search_ = std::move(state);
  }

  const Code code = search_->streaming ? StreamPage(names) : PagedPage(names);
  if (code != kSuccess) {
    EndSearch();
    names->clear();
    return code;
  }
  if (search_->finished) {
    search_.reset();
    cookie->clear();
  } else {
    *cookie = search_->handedOutCookie;
  }
  return kSuccess;
}

Code LdapBackend::StreamPage(std::vector<std::string>* names) {
  SearchState& search = *search_;
  PrefetchedPage page;
  const size_t pageSize = std::max<size_t>(search.query.pageSize, 1);
  while (names->size() < pageSize) {
    MessageOwner message;
    if (ldap_result(search.handle, search.messageId, LDAP_MSG_ONE, nullptr, &message.message) <= 0) {
      return FromLdap(LastResultCode(search.handle));
    }
    const int type = ldap_msgtype(message.message);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      std::optional<std::string> name = CollectEntry(search.handle, message.message, page);
      if (!name) continue;
      if (search.handedOutKept) {
        if (search.handedOut.size() < kRememberedNames) {
          search.handedOut.insert(*name);
        } else {
          search.handedOut = {};
          search.handedOutKept = false;
        }
      }
      names->push_back(std::move(*name));
      continue;
    }
    if (type != LDAP_RES_SEARCH_RESULT) continue;   // a reference: not followed

    search.messageId = 0;
    int resultCode = LDAP_OTHER;
    if (ldap_parse_result(search.handle, message.message, &resultCode, nullptr, nullptr, nullptr,
                          nullptr, 0) != LDAP_SUCCESS) {
      return FromLdap(LastResultCode(search.handle));
    }
    if (resultCode == LDAP_SUCCESS) {
      search.finished = true;
      break;
    }
    if (resultCode != LDAP_SIZELIMIT_EXCEEDED && resultCode != LDAP_ADMINLIMIT_EXCEEDED) {
      return FromLdap(resultCode);
    }
    // Cut at the server's limit: the rest comes in pages, without the names
    // handed out already, as long as they are all known.
    if (!search.handedOutKept) return kErrSystemFailure;
    search.streaming = false;
    search.skipHandedOut = true;
    search.handedOutCookie = std::string(1, kPagedMark);
    KeepPage(std::move(page));
    return kSuccess;
  }
  KeepPage(std::move(page));
  search.handedOutCookie = kStreamMark + std::to_string(++search.pages);
  return kSuccess;
}

Code LdapBackend::PagedPage(std::vector<std::string>* names) {
  SearchState& search = *search_;
  if (search.messageId == 0) {
    search.handle = searchBound_ ? searchLd_ : ld_;
    const int rc = SendSearch(search.handle, search.query, &search.serverCookie, &search.messageId);
    if (rc != LDAP_SUCCESS) return FromLdap(rc);
  }
  LDAP* const handle = search.handle;
  MessageOwner result;
  const int got = ldap_result(handle, search.messageId, LDAP_MSG_ALL, nullptr, &result.message);
  search.messageId = 0;
  if (got <= 0) return FromLdap(LastResultCode(handle));
  int resultCode = LDAP_SUCCESS;
  ControlsOwner responseControls;
  const int rc = ldap_parse_result(handle, result.message, &resultCode, nullptr, nullptr, nullptr,
                                   &responseControls.controls, 0);
  if (rc != LDAP_SUCCESS) return FromLdap(rc);
  if (resultCode != LDAP_SUCCESS) return FromLdap(resultCode);

  PrefetchedPage page;
  for (LDAPMessage* entry = ldap_first_entry(handle, result.message); entry != nullptr;
       entry = ldap_next_entry(handle, entry)) {
    std::optional<std::string> name = CollectEntry(handle, entry, page);
    if (!name) continue;
    if (search.skipHandedOut && search.handedOut.contains(*name)) {
      page.objects.erase(*name);
      continue;
    }
    names->push_back(std::move(*name));
  }
  KeepPage(std::move(page));

  std::string nextCookie;
  LDAPControl* response =
      ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, responseControls.controls, nullptr);
  if (response != nullptr) {
    ber_int_t estimate = 0;
    berval cookieValue{0, nullptr};
    if (ldap_parse_pageresponse_control(handle, response, &estimate, &cookieValue) ==
            LDAP_SUCCESS &&
        cookieValue.bv_val != nullptr) {
      nextCookie.assign(cookieValue.bv_val, cookieValue.bv_len);
      ber_memfree(cookieValue.bv_val);
    }
  }
  if (nextCookie.empty()) {
    search.finished = true;
    return kSuccess;
  }
  search.serverCookie = nextCookie;
  search.handedOutCookie = kPagedMark + nextCookie;
  // The next page is asked for at once; a request that cannot be sent now
  // is sent again when the page is wanted.
  if (SendSearch(handle, search.query, &search.serverCookie, &search.messageId) != LDAP_SUCCESS) {
    search.messageId = 0;
  }
  return kSuccess;
}

std::optional<std::string> LdapBackend::CollectEntry(LDAP* handle, LDAPMessage* entry,
                                                     PrefetchedPage& page) {
  BerOwner ber;
  berval dn{0, nullptr};
  if (ldap_get_dn_ber(handle, entry, &ber.ber, &dn) != LDAP_SUCCESS || dn.bv_val == nullptr) {
    return std::nullopt;
  }
  // An entry whose name has no NDS form cannot be handed on; it is left out.
  std::optional<std::string> name = DnToNds(std::string_view(dn.bv_val, dn.bv_len));
  if (!name) return std::nullopt;
  PrefetchedObject object;
  object.dn.assign(dn.bv_val, dn.bv_len);
  berval attribute{0, nullptr};
  berval* values = nullptr;
  while (ldap_get_attribute_ber(handle, entry, ber.ber, &attribute, &values) == LDAP_SUCCESS &&
         attribute.bv_val != nullptr) {
    std::vector<std::string>& raw =
        object.values[KeyOf(std::string_view(attribute.bv_val, attribute.bv_len))];
    for (const berval* value = values; value != nullptr && value->bv_val != nullptr; ++value) {
      raw.emplace_back(value->bv_val, value->bv_len);
      page.bytes += value->bv_len;
    }
    ber_memfree(values);
    values = nullptr;
  }
  page.objects.insert_or_assign(*name, std::move(object));
  return name;
}

void LdapBackend::KeepPage(PrefetchedPage page) {
  // Pages whose objects all had their units go first; then the oldest ones
  // while there are too many objects or bytes.
  while (!prefetched_.empty() && prefetched_.front().objects.empty()) prefetched_.pop_front();
  prefetched_.push_back(std::move(page));
  size_t objects = 0;
  size_t bytes = 0;
  for (const PrefetchedPage& kept : prefetched_) {
    objects += kept.objects.size();
    bytes += kept.bytes;
  }
  while (prefetched_.size() > 1 &&
         (objects > kPrefetchedObjectLimit || bytes > kPrefetchedByteLimit)) {
    objects -= prefetched_.front().objects.size();
    bytes -= prefetched_.front().bytes;
    prefetched_.pop_front();
  }
}

std::optional<PrefetchedObject> LdapBackend::TakePrefetched(const std::string& object) {
  for (PrefetchedPage& page : prefetched_) {
    auto found = page.objects.find(object);
    if (found == page.objects.end()) continue;
    PrefetchedObject taken = std::move(found->second);
    page.objects.erase(found);
    return taken;
  }
  return std::nullopt;
}

Code LdapBackend::BeginUnit(std::string_view object) {
  if (unit_) return kErrInvalidRequest;
  Unit unit;
  unit.object = std::string(object);
  // Taken whether used or not: a rerun of the unit reads the object afresh.
  if (std::optional<PrefetchedObject> prefetched = TakePrefetched(unit.object)) {
    unit.dn = std::move(prefetched->dn);
    unit.fetched = true;
    SeedUnit(unit, ToolLdapKeys(), prefetched->values);
  } else {
    unit.dn = NdsToDn(object);
  }
  unit_ = std::move(unit);
  return kSuccess;
}

bool LdapBackend::ChangedMeanwhile(const Unit& unit) {
  std::vector<std::string> names;
  for (const auto& [key, state] : unit.attributes) {
    if (state.Changed()) names.push_back(key);
  }
  FoundValues found;
  const Code code = ReadEntry(*unit.dn, names, &found);
  if (code == kErrNoSuchEntry) return true;
  if (code != kSuccess) return false;
  for (const std::string& name : names) {
    AttributeState now = unit.attributes.at(name);
    auto values = found.find(name);
    now.present = values != found.end();
    now.values = now.present ? values->second : std::vector<std::string>{};
    if (now.Changed()) return true;
  }
  return false;
}

Code LdapBackend::UnitOutcome(const Unit& unit, int rc) {
  if (rc == LDAP_SUCCESS) return kSuccess;
  if (rc == LDAP_NO_SUCH_ATTRIBUTE || rc == LDAP_TYPE_OR_VALUE_EXISTS ||
      rc == LDAP_CONSTRAINT_VIOLATION || rc == LDAP_ASSERTION_FAILED) {
    if (ChangedMeanwhile(unit)) return kErrConcurrentChange;
  }
  return FromLdap(rc);
}

Code LdapBackend::EndUnit(std::string_view object) {
  if (!unit_ || !InUnit(object)) return kErrInvalidRequest;
  Unit unit = std::move(*unit_);
  unit_.reset();

  ModList mods;
  for (const auto& [key, state] : unit.attributes) {
    if (!state.Changed()) continue;
    // Deleting the exact values read makes the server refuse the modify when
    // they are gone; adding to an attribute read as absent makes it refuse
    // when someone added one meanwhile.
    if (state.presentAtStart) mods.Add(LDAP_MOD_DELETE, key, state.startValues);
    if (state.present) mods.Add(LDAP_MOD_ADD, key, state.values);
  }
  if (mods.Empty()) return kSuccess;
  if (unitDepth_ == 0 || ld_ == nullptr) return UnitOutcome(unit, ModifyNow(*unit.dn, mods.Build()));

  // In the background: the server works on this modify (and the ones before
  // it) while the caller goes on. Each modify stands alone, so a conflict is
  // still found by its own result, and the unit is kept until then for the
  // check and the rerun.
  while (sentUnits_.size() >= unitDepth_) TakeOldestResult(true);
  std::vector<LDAPMod*>& list = mods.Build();
  list.push_back(nullptr);
  int messageId = 0;
  const int rc = ldap_modify_ext(ld_, unit.dn->c_str(), list.data(), nullptr, nullptr, &messageId);
  if (rc != LDAP_SUCCESS) return UnitOutcome(unit, rc);
  sentUnits_.push_back(SentUnit{std::move(unit), messageId});
  return kUnitPending;
}

bool LdapBackend::TakeOldestResult(bool wait) {
  SentUnit& oldest = sentUnits_.front();
  timeval noWait{0, 0};
  MessageOwner result;
  const int got = ld_ == nullptr ? -1
                                 : ldap_result(ld_, oldest.messageId, LDAP_MSG_ALL,
                                               wait ? nullptr : &noWait, &result.message);
  if (got == 0) return false;
  int rc = LDAP_SERVER_DOWN;
  if (got < 0) {
    if (ld_ != nullptr) ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &rc);
    if (rc == LDAP_SUCCESS) rc = LDAP_SERVER_DOWN;
  } else if (ldap_parse_result(ld_, result.message, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
             LDAP_SUCCESS) {
    rc = LDAP_OTHER;
  }
  const Unit unit = std::move(oldest.unit);
  sentUnits_.pop_front();
  outcomes_.emplace_back(unit.object, UnitOutcome(unit, rc));
  return true;
}

void LdapBackend::SettleSentUnits() {
  while (!sentUnits_.empty()) TakeOldestResult(true);
}

bool LdapBackend::NextUnitOutcome(bool wait, std::string* object, Code* code) {
  if (outcomes_.empty() && (sentUnits_.empty() || !TakeOldestResult(wait))) return false;
  *object = std::move(outcomes_.front().first);
  *code = outcomes_.front().second;
  outcomes_.pop_front();
  return true;
}

}  // namespace

Code OpenLdapBackend(const std::string& uri, std::unique_ptr<Backend>* backend) {
  auto ldap = std::make_unique<LdapBackend>(uri);
  if (const Code code = ldap->Connect(); code != kSuccess) return code;
  *backend = std::move(ldap);
  return kSuccess;
}

}  // namespace quorbix::directory
