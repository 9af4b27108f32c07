/*
 * Adds entries to a store file and reads them back for the administration tool, on top of
 * StoreDatabase. AddEntry checks the name and every attribute in memory first (CheckAttributes,
 * PasswordValue). Only then, inside a StoreWriteScope, does it find the parent, give the entry the
 * next id and a tree key that extends its parent's, and write its row, its attribute values and
 * its kept passwords. Reads go through VisitInTransaction inside one read transaction, where
 * tree-key order puts each parent before its descendants; ListEntries only collects what
 * VisitEntries hands over. Create and Open build the StoreDatabase that StoreAdminImpl owns and
 * rolls back on destruction.
 */
#include "directory/store_admin.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/store_identity.h"
#include "directory/store_schema.h"

namespace quorbix::directory {
namespace {

using base::EqualsIgnoringCase;

// Matched ignoring case against the names of the checked rows, to collect the entry's object
// classes when the caller gives no kind.
constexpr std::string_view kObjectClassAttribute = "Object Class";

// The canonical spelling of one of the kinds the store treats apart, else
// the kind as given.
std::string CanonicalKind(std::string_view kind) {
  // Example: "organizational unit" and "app:application" come back as the spellings of
  // kClassOrganizationalUnit and kClassApplication, so the stored class and its folded class_key
  // agree however the caller spelled the kind. "Printer" matches none and is kept as given.
  for (std::string_view known :
       {std::string_view(kClassOrganization), std::string_view(kClassOrganizationalUnit),
        std::string_view(kClassApplication), std::string_view(kClassUser)}) {
    if (EqualsIgnoringCase(known, kind)) return std::string(known);
  }
  return std::string(kind);
}

// Names that may begin a tree of their own: one component (O=NYC, C=US,
// DC=com) or domain components only (DC=example.DC=com), as the suffixes of
// directory servers are named.
bool MayBeRoot(const std::vector<NameComponent>& components) {
  if (components.size() == 1) return true;
  // Only reached with two or more components. The type is compared exactly with "DC":
  // O=Example.C=US is refused, and DC=mail.DC=example.DC=org passes every step of the loop.
  for (const NameComponent& component : components) {
    if (component.type != "DC") return false;
  }
  return true;
}

// A value as it is compared for duplicates: texts ignoring ASCII case,
// integers by number, streams by bytes.
std::string ValueKey(const AttributeValue& value) {
  // Built by appending: GCC 12 at -O3 warns (-Wrestrict) on "t" + a
  // temporary string here.
  std::string key(1, value.syntax == kSyntaxInteger ? 'i' : value.syntax == kSyntaxStream ? 's' : 't');
  // The leading letter keeps syntaxes apart: Integer(1) keys as "i1" and Text("1") as "t" plus the
  // folded text, so the two never count as the same value. Streams keep their raw bytes, so their
  // case matters.
  if (value.syntax == kSyntaxInteger) return key += std::to_string(value.integer);
  if (value.syntax == kSyntaxStream) return key += value.data;
  return key += StoreDatabase::Fold(value.data);
}

// One entry's attributes, checked whole before anything is written.
struct CheckedAttributes {
  // Every attribute except userPassword, with a tool attribute's name replaced by its NDS spelling
  // from FindKnownAttribute.
  std::vector<std::pair<std::string, AttributeValue>> rows;   // in the order given
  // Already in stored form: either a "{SCHEME}" hash as given or kCryptPrefix plus a crypt(3)
  // hash.
  std::vector<std::string> passwords;                         // values to keep
  // AddEntry uses this for cn_key only when the name's own component is not CN.
  std::string cn;                                             // first CN value
};

// Every public call works through db_, and failures are recorded there with Fail so that LastError
// can report them.
class StoreAdminImpl final : public StoreAdmin {
 public:
  explicit StoreAdminImpl(std::unique_ptr<StoreDatabase> db) : db_(std::move(db)) {}
  // Drops any transaction still open, so a batch begun with Begin and never committed is lost when
  // the admin is destroyed.
  ~StoreAdminImpl() override { db_->Rollback(); }

  std::string TreeName() override { return db_->TreeName(); }
  std::string LastError() override { return db_->LastError(); }

  Code Begin() override { return db_->Begin(); }
  Code Commit() override { return db_->Commit(); }
  void Rollback() override { db_->Rollback(); }

  Code AddEntry(const StoreEntry& entry) override {
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    if (!components) return db_->Fail(kErrInvalidRequest, "malformed name " + entry.name);
    // The formatted name is what is stored and folded into name_key, whatever spelling the caller
    // used. The first component is the entry's own, e.g. CN=App1 of CN=App1.OU=Apps.O=NYC.
    const std::string name = FormatNdsName(*components);
    const NameComponent& own = components->front();

    CheckedAttributes checked;
    // All attribute checks run before the write scope starts, so a rejected attribute set touches
    // no transaction.
    if (Code code = CheckAttributes(entry, own, &checked); code != kSuccess) return code;
    std::vector<std::string> classes;
    for (const auto& [attribute, value] : checked.rows) {
      if (EqualsIgnoringCase(attribute, kObjectClassAttribute)) classes.push_back(value.data);
    }
    // An explicit objectClass wins over the Object Class values; either way the kind goes through
    // CanonicalKind before it is stored.
    const std::string kind =
        CanonicalKind(entry.objectClass.empty() ? KindOfClasses(classes) : entry.objectClass);
    if (kind.empty()) return db_->Fail(kErrInvalidRequest, name + ": the entry has no class");

    // Every lookup and insert below runs under this scope; Finish at the end completes it.
    StoreWriteScope scope(*db_);
    if (Code code = scope.Start(); code != kSuccess) return code;
    StoreDatabase::Entry parent;
    bool topLevel = components->size() == 1;
    // The parent's name drops the first component: CN=App1.OU=Apps.O=NYC looks up OU=Apps.O=NYC.
    if (!topLevel) {
      const std::vector<NameComponent> parentComponents(components->begin() + 1,
                                                        components->end());
      const std::string parentName = FormatNdsName(parentComponents);
      const Code code = db_->FindEntry(parentName, &parent);
      // A missing parent is accepted only for names MayBeRoot allows, which then start a tree of
      // their own. Any other lookup error is passed on unchanged.
      if (code == kErrNoSuchEntry && MayBeRoot(*components)) {
        topLevel = true;
      } else if (code == kErrNoSuchEntry) {
        return db_->Fail(code, "no container " + parentName);
      } else if (code != kSuccess) {
        return code;
      }
    }
    {
      StoreDatabase::Entry existing;
      // The name must be free. Any answer other than found or not found is returned as the
      // failure.
      const Code code = db_->FindEntry(name, &existing);
      if (code == kSuccess) return db_->Fail(kErrDuplicateValue, name + " exists already");
      if (code != kErrNoSuchEntry) return code;
    }
    int64_t id = 0;
    {
      // Ids rise with each insertion: one more than the largest so far, and 1 in an empty table. A
      // query that yields no row without reporting an error still fails, as kErrSystemFailure.
      StoreQuery next(*db_, "SELECT coalesce(max(id), 0) + 1 FROM entries");
      if (!next.Next()) return next.status() != kSuccess ? next.status() : kErrSystemFailure;
      id = next.Int(0);
    }
    {
      StoreQuery insert(*db_,
                        "INSERT INTO entries (id, parent, tree_key, name, name_key, class, "
                        "class_key, cn_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      insert.Bind(1, id);
      // tree_key is the parent's key with this id's KeyComponent appended; a root gets its
      // component alone. Each key therefore has its ancestors' keys as prefixes and sorts after
      // them, which VisitInTransaction relies on for parent-first order and subtree ranges.
      if (topLevel) {
        insert.BindNull(2).Bind(3, StoreDatabase::KeyComponent(id));
      } else {
        insert.Bind(2, parent.id).Bind(3, parent.treeKey + StoreDatabase::KeyComponent(id));
      }
      insert.Bind(4, name).Bind(5, StoreDatabase::Fold(name)).Bind(6, kind);
      insert.Bind(7, StoreDatabase::Fold(kind));
      // cn_key comes from the name when its own component is CN, else from the first cn attribute
      // value, and is null when neither exists.
      if (own.type == "CN") {
        insert.Bind(8, StoreDatabase::Fold(own.value));
      } else if (!checked.cn.empty()) {
        insert.Bind(8, StoreDatabase::Fold(checked.cn));
      } else {
        insert.BindNull(8);
      }
      if (Code code = insert.Run(); code != kSuccess) return code;
    }
    // Ordinals count from 0 per folded attribute name: Description=first and Description=second
    // get 0 and 1, while another attribute starts again at 0.
    std::map<std::string, int64_t> ordinals;
    for (const auto& [attribute, value] : checked.rows) {
      const std::string key = StoreDatabase::Fold(attribute);
      if (Code code = db_->InsertValue(id, attribute, key, ordinals[key]++, value);
          code != kSuccess) {
        // Replaces the database's message with one that names the entry and the attribute, keeping
        // the database's text at the end.
        db_->Fail(code, name + ": " + attribute + ": " + db_->LastError());
        return code;
      }
    }
    // Each password row is numbered by its position among the entry's passwords; ListAttributes
    // reads them back in that order.
    for (size_t i = 0; i < checked.passwords.size(); ++i) {
      StoreQuery insert(*db_, "INSERT INTO passwords (entry, ordinal, value) VALUES (?1, ?2, ?3)");
      const std::string& value = checked.passwords[i];
      insert.Bind(1, id).Bind(2, static_cast<int64_t>(i));
      insert.BindBlob(3, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
      if (Code code = insert.Run(); code != kSuccess) return code;
    }
    return scope.Finish();
  }

  // VisitEntries and ListEntries find this transaction open and leave it open, so every read until
  // the caller's Rollback sees one state.
  Code BeginRead() override {
    if (db_->InTransaction()) return db_->Fail(kErrInvalidRequest, "a transaction is already open");
    return db_->Execute("BEGIN");
  }

  Code ListEntries(std::string_view base, std::vector<StoreEntry>* entries) override {
    // Each entry is copied because VisitInTransaction reuses one StoreEntry for every row. On
    // failure the partial list is cleared, so a caller gets all entries or none.
    entries->clear();
    const Code code = VisitEntries(base, {}, EntryDetail::kAttributes,
                                   [entries](const StoreEntry& entry) {
                                     entries->push_back(entry);
                                     return true;
                                   });
    if (code != kSuccess) entries->clear();
    return code;
  }

  Code VisitEntries(std::string_view base, std::string_view kind, EntryDetail detail,
                    const EntryVisitor& visit) override {
    // One read transaction, so that the entries are one consistent state.
    const bool ownTransaction = !db_->InTransaction();
    if (ownTransaction) {
      if (Code code = db_->Execute("BEGIN"); code != kSuccess) return code;
    }
    const Code code = VisitInTransaction(base, kind, detail, visit);
    // Only a transaction opened here is ended here; rolling back is enough because the visit
    // writes nothing.
    if (ownTransaction) db_->Rollback();
    return code;
  }

 private:
  // Checks an entry's attributes against the directory's rules: the tool's
  // attributes have their syntax and one value each; no attribute holds the
  // same value twice; values given for the naming attribute include the
  // name's. A cleartext password becomes its hash; hashes stay as given.
  Code CheckAttributes(const StoreEntry& entry, const NameComponent& own,
                       CheckedAttributes* checked) {
    // seen holds (folded name, ValueKey) pairs for the duplicate test; single holds the folded
    // names of tool attributes that already have a value.
    std::set<std::pair<std::string, std::string>> seen;
    std::set<std::string> single;
    bool namingGiven = false;
    bool namingFound = false;
    // The name's type and each attribute both go through LdapAttributeName and Fold, so only their
    // folded LDAP names need to match.
    const std::string ownKey = StoreDatabase::Fold(LdapAttributeName(own.type));
    for (const auto& [attribute, value] : entry.attributes) {
      if (attribute.empty()) return db_->Fail(kErrInvalidRequest, entry.name + ": no attribute name");
      const std::string key = StoreDatabase::Fold(attribute);
      // The duplicate test runs before the password branch, so the same userPassword value given
      // twice is refused too.
      if (!seen.emplace(key, ValueKey(value)).second) {
        return db_->Fail(kErrDuplicateValue,
                         entry.name + ": " + attribute + " holds the same value twice");
      }
      // Passwords leave the loop here: they skip the syntax and naming checks and go to passwords
      // rather than rows.
      if (key == StoreDatabase::Fold(kPasswordAttribute)) {
        std::string kept;
        if (Code code = PasswordValue(entry.name, value.data, &kept); code != kSuccess) {
          return code;
        }
        checked->passwords.push_back(std::move(kept));
        continue;
      }
      const ToolAttribute* tool = StoreDatabase::FindKnownAttribute(attribute);
      // Other attributes keep the syntax they come with (LDIF gives texts).
      const bool syntaxKnown = value.syntax == kSyntaxCaseIgnoreString ||
                               value.syntax == kSyntaxInteger ||
                               value.syntax == kSyntaxClassName || value.syntax == kSyntaxStream;
      // Example: App:Platform given a stream fails, because a tool attribute's own syntax rules. A
      // non-tool attribute keeps any of the four listed syntaxes; with any other syntax it is
      // compared with kSyntaxCaseIgnoreString and fails.
      const int32_t syntax = tool != nullptr ? tool->syntax
                             : syntaxKnown   ? value.syntax
                                             : kSyntaxCaseIgnoreString;
      if (value.syntax != syntax) {
        return db_->Fail(kErrSyntaxViolation, entry.name + ": " + attribute + ": value of syntax " +
                                                  std::to_string(value.syntax) +
                                                  " for an attribute of syntax " +
                                                  std::to_string(syntax));
      }
      // Only tool attributes are limited to one value; other attributes may repeat with different
      // values.
      if (tool != nullptr && !single.insert(key).second) {
        return db_->Fail(kErrDuplicateValue, entry.name + ": " + attribute + " takes one value");
      }
      if (StoreDatabase::Fold(LdapAttributeName(attribute)) == ownKey) {
        namingGiven = true;
        // One value equal to the name's own, ignoring case, is enough: CN=A6 accepts cn=a6, while
        // CN=A2 refuses a lone CN=Other.
        namingFound = namingFound || StoreDatabase::Fold(value.data) == StoreDatabase::Fold(own.value);
      }
      if (key == "cn" && checked->cn.empty()) checked->cn = value.data;
      checked->rows.emplace_back(tool != nullptr ? std::string(tool->nds) : attribute, value);
    }
    // Refused only when the naming attribute has values and none of them matches; an entry with no
    // such value passes.
    if (namingGiven && !namingFound) {
      return db_->Fail(kErrInvalidRequest,
                       entry.name + ": " + own.type + " does not agree with the name");
    }
    return kSuccess;
  }

  // The userPassword value the store keeps for `value`: a hash in any
  // "{SCHEME}" form as given, cleartext as its crypt(3) hash.
  Code PasswordValue(const std::string& entryName, std::string_view value, std::string* kept) {
    const std::string scheme = PasswordScheme(value);
    if (!scheme.empty()) {
      // A scheme with nothing after its closing brace is refused. For "{SSHA}" the scheme "SSHA"
      // has 4 characters and the value has 6, the scheme plus its two braces.
      if (value.size() == scheme.size() + 2) {
        return db_->Fail(kErrInvalidRequest, entryName + ": empty {" + scheme + "} hash");
      }
      *kept = std::string(value);
      return kSuccess;
    }
    if (value.empty()) return db_->Fail(kErrInvalidRequest, entryName + ": empty password");
    // Cleartext is stored only as kCryptPrefix plus this hash; an empty result from HashPassword
    // is reported as a system failure.
    const std::string hash = HashPassword(value);
    if (hash.empty()) return db_->Fail(kErrSystemFailure, "crypt(3) could not hash a password");
    *kept = std::string(kCryptPrefix) + hash;
    return kSuccess;
  }

  Code VisitInTransaction(std::string_view base, std::string_view kind, EntryDetail detail,
                          const EntryVisitor& visit) {
    // Kind filters compare folded keys, matching class_key as AddEntry stored it.
    const std::string kindKey = StoreDatabase::Fold(kind);
    StoreEntry entry;
    // The entry of row (id, name, class) handed to `visit`; false to stop.
    Code status = kSuccess;
    // The same entry object serves every row: its attributes are cleared before each row, and
    // visit must copy whatever it keeps.
    auto visitRow = [&](int64_t id, std::string name, std::string objectClass) {
      entry.name = std::move(name);
      entry.objectClass = std::move(objectClass);
      entry.attributes.clear();
      if (detail == EntryDetail::kAttributes) {
        if ((status = ListAttributes(id, &entry)) != kSuccess) return false;
      }
      return visit(entry);
    };
    // Rows of (id, name, class) in tree-key order, each visited as it is read.
    auto visitRows = [&](StoreQuery& query) {
      while (query.Next()) {
        if (!visitRow(query.Int(0), query.Text(1), query.Text(2))) break;
      }
      // A failure reading attributes outranks the query's own status. A stop by visit leaves both
      // at kSuccess.
      return status != kSuccess ? status : query.status();
    };
    // Without a base the whole table is read in tree order, filtered by kind when a kind is given.
    if (base.empty() && kindKey.empty()) {
      StoreQuery query(*db_, "SELECT id, name, class FROM entries ORDER BY tree_key");
      return visitRows(query);
    }
    if (base.empty()) {
      StoreQuery query(*db_,
                       "SELECT id, name, class FROM entries WHERE class_key = ?1 "
                       "ORDER BY tree_key");
      query.Bind(1, kindKey);
      return visitRows(query);
    }
    StoreDatabase::Entry root;
    // A missing base fails here, before anything is visited.
    if (Code code = db_->FindEntry(base, &root); code != kSuccess) return code;
    // The base itself is visited first when its kind matches, because the range queries below
    // exclude its own key.
    if (kindKey.empty() || StoreDatabase::Fold(root.objectClass) == kindKey) {
      if (!visitRow(root.id, root.name, root.objectClass)) return status;
    }
    if (kindKey.empty()) {
      StoreQuery query(*db_,
                       "SELECT id, name, class FROM entries WHERE tree_key > ?1 AND tree_key < ?2 "
                       "ORDER BY tree_key");
      // The range starts strictly above the root's key, so the root is left out, and ends below
      // the root's key plus "g". Descendants, whose keys extend the root's, fall inside when their
      // next character sorts below "g".
      query.Bind(1, root.treeKey).Bind(2, root.treeKey + "g");
      return visitRows(query);
    }
    StoreQuery query(*db_,
                     "SELECT id, name, class FROM entries WHERE class_key = ?1 AND tree_key > ?2 "
                     "AND tree_key < ?3 ORDER BY tree_key");
    query.Bind(1, kindKey).Bind(2, root.treeKey).Bind(3, root.treeKey + "g");
    return visitRows(query);
  }

  Code ListAttributes(int64_t id, StoreEntry* entry) {
    {
      // Rows come back by row id and are decoded by their stored syntax: integers narrowed to
      // int32, streams copied byte for byte into data, anything else read as text. The braces end
      // this query before the password query is made.
      StoreQuery query(*db_,
                       "SELECT name, syntax, value FROM attributes WHERE entry = ?1 ORDER BY id");
      query.Bind(1, id);
      while (query.Next()) {
        AttributeValue value;
        value.syntax = static_cast<int32_t>(query.Int(1));
        if (value.syntax == kSyntaxInteger) {
          value.integer = static_cast<int32_t>(query.Int(2));
        } else if (value.syntax == kSyntaxStream) {
          const std::vector<uint8_t> bytes = query.Blob(2);
          value.data.assign(bytes.begin(), bytes.end());
        } else {
          value.data = query.Text(2);
        }
        entry->attributes.emplace_back(query.Text(0), std::move(value));
      }
      if (query.status() != kSuccess) return query.status();
    }
    StoreQuery query(*db_, "SELECT value FROM passwords WHERE entry = ?1 ORDER BY ordinal");
    query.Bind(1, id);
    while (query.Next()) {
      entry->attributes.emplace_back(kPasswordAttribute,
                                     AttributeValue{kSyntaxCaseIgnoreString, 0, query.Text(0)});
    }
    return query.status();
  }

  std::unique_ptr<StoreDatabase> db_;
};

}  // namespace

// An empty tree name falls back to kDefaultTreeName. admin is set only on success.
Code StoreAdmin::Create(const std::string& path, std::string_view treeName,
                        std::unique_ptr<StoreAdmin>* admin) {
  std::unique_ptr<StoreDatabase> db;
  const Code code =
      StoreDatabase::Create(path, treeName.empty() ? kDefaultTreeName : treeName, &db);
  if (code != kSuccess) return code;
  *admin = std::make_unique<StoreAdminImpl>(std::move(db));
  return kSuccess;
}

// admin is left untouched on failure and set only once the database is open.
Code StoreAdmin::Open(const std::string& path, std::unique_ptr<StoreAdmin>* admin,
                      StoreSync sync) {
  std::unique_ptr<StoreDatabase> db;
  if (Code code = StoreDatabase::Open(path, &db, nullptr, sync); code != kSuccess) return code;
  *admin = std::make_unique<StoreAdminImpl>(std::move(db));
  return kSuccess;
}

}  // namespace quorbix::directory
