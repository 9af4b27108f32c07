#include "directory/store_admin.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/store_identity.h"
#include "directory/store_schema.h"

namespace quorbix::directory {
namespace {

// "{SCHEME}" at the start of a password value names a hash scheme.
bool HasSchemePrefix(std::string_view value) {
  if (value.size() < 3 || value.front() != '{') return false;
  const size_t close = value.find('}');
  if (close == std::string_view::npos || close < 2) return false;
  for (char c : value.substr(1, close - 1)) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!word) return false;
  }
  return true;
}

// The canonical spelling of one of the four entry classes, or nullopt.
std::optional<std::string_view> CanonicalClass(std::string_view objectClass) {
  for (std::string_view known :
       {std::string_view(kClassOrganization), std::string_view(kClassOrganizationalUnit),
        std::string_view(kClassApplication), std::string_view(kClassUser)}) {
    if (StoreDatabase::Fold(known) == StoreDatabase::Fold(objectClass)) return known;
  }
  return std::nullopt;
}

bool IsContainerClass(std::string_view objectClass) {
  return objectClass == kClassOrganization || objectClass == kClassOrganizationalUnit;
}

class StoreAdminImpl final : public StoreAdmin {
 public:
  explicit StoreAdminImpl(std::unique_ptr<StoreDatabase> db) : db_(std::move(db)) {}
  ~StoreAdminImpl() override { db_->Rollback(); }

  std::string TreeName() override { return db_->TreeName(); }
  std::string LastError() override { return db_->LastError(); }

  Code Begin() override { return db_->Begin(); }
  Code Commit() override { return db_->Commit(); }
  void Rollback() override { db_->Rollback(); }

  Code AddEntry(const StoreEntry& entry) override {
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    if (!components) return db_->Fail(kErrInvalidRequest, "malformed name " + entry.name);
    std::optional<std::string_view> objectClass = CanonicalClass(entry.objectClass);
    if (!objectClass) {
      return db_->Fail(kErrInvalidRequest, "unknown class " + entry.objectClass);
    }
    const NameComponent& own = components->front();
    const std::string_view wantedType = *objectClass == kClassOrganization ? "O"
                                        : *objectClass == kClassOrganizationalUnit ? "OU"
                                                                                   : "CN";
    const bool topLevel = components->size() == 1;
    if (own.type != wantedType || topLevel != (*objectClass == kClassOrganization)) {
      return db_->Fail(kErrInvalidRequest, entry.name + " cannot be a " + entry.objectClass);
    }

    std::string passwordHash;
    if (Code code = CheckAttributes(entry, own, *objectClass, &passwordHash); code != kSuccess) {
      return code;
    }

    StoreWriteScope scope(*db_);
    if (Code code = scope.Start(); code != kSuccess) return code;
    StoreDatabase::Entry parent;
    if (!topLevel) {
      const std::vector<NameComponent> parentComponents(components->begin() + 1,
                                                        components->end());
      const std::string parentName = FormatNdsName(parentComponents);
      if (Code code = db_->FindEntry(parentName, &parent); code != kSuccess) {
        if (code == kErrNoSuchEntry) db_->Fail(code, "no container " + parentName);
        return code;
      }
      if (!IsContainerClass(parent.objectClass)) {
        return db_->Fail(kErrInvalidRequest, parentName + " is not a container");
      }
    }
    const std::string name = FormatNdsName(*components);
    {
      StoreDatabase::Entry existing;
      const Code code = db_->FindEntry(name, &existing);
      if (code == kSuccess) return db_->Fail(kErrDuplicateValue, name + " exists already");
      if (code != kErrNoSuchEntry) return code;
    }
    int64_t id = 0;
    {
      StoreQuery next(*db_, "SELECT coalesce(max(id), 0) + 1 FROM entries");
      if (!next.Next()) return next.status() != kSuccess ? next.status() : kErrSystemFailure;
      id = next.Int(0);
    }
    {
      StoreQuery insert(*db_,
                        "INSERT INTO entries (id, parent, tree_key, name, name_key, class, "
                        "class_key, cn_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      insert.Bind(1, id);
      if (topLevel) {
        insert.BindNull(2).Bind(3, StoreDatabase::KeyComponent(id));
      } else {
        insert.Bind(2, parent.id).Bind(3, parent.treeKey + StoreDatabase::KeyComponent(id));
      }
      insert.Bind(4, name).Bind(5, StoreDatabase::Fold(name)).Bind(6, *objectClass);
      insert.Bind(7, StoreDatabase::Fold(*objectClass));
      if (own.type == "CN") {
        insert.Bind(8, StoreDatabase::Fold(own.value));
      } else {
        insert.BindNull(8);
      }
      if (Code code = insert.Run(); code != kSuccess) return code;
    }
    for (const auto& [attribute, value] : entry.attributes) {
      if (StoreDatabase::IsReservedAttribute(attribute)) continue;
      if (Code code = db_->AddValue(id, attribute, value); code != kSuccess) {
        db_->Fail(code, entry.name + ": " + attribute + ": " + db_->LastError());
        return code;
      }
    }
    if (!passwordHash.empty()) {
      StoreQuery insert(*db_, "INSERT INTO passwords (entry, hash) VALUES (?1, ?2)");
      insert.Bind(1, id).Bind(2, passwordHash);
      if (Code code = insert.Run(); code != kSuccess) return code;
    }
    return scope.Finish();
  }

  Code ListEntries(std::string_view base, std::vector<StoreEntry>* entries) override {
    entries->clear();
    // One read transaction, so that the list is one consistent state.
    const bool ownTransaction = !db_->InTransaction();
    if (ownTransaction) {
      if (Code code = db_->Execute("BEGIN"); code != kSuccess) return code;
    }
    const Code code = ListInTransaction(base, entries);
    if (ownTransaction) db_->Rollback();
    if (code != kSuccess) entries->clear();
    return code;
  }

 private:
  // Checks the attributes that the name, class and password rules govern;
  // the password comes out as its hash.
  Code CheckAttributes(const StoreEntry& entry, const NameComponent& own,
                       std::string_view objectClass, std::string* passwordHash) {
    bool passwordSeen = false;
    for (const auto& [attribute, value] : entry.attributes) {
      if (StoreDatabase::Fold(attribute) == StoreDatabase::Fold(kPasswordAttribute)) {
        if (objectClass != kClassUser) {
          return db_->Fail(kErrInvalidRequest, entry.name + ": only users have a password");
        }
        if (passwordSeen) {
          return db_->Fail(kErrInvalidRequest, entry.name + ": more than one password");
        }
        passwordSeen = true;
        if (Code code = PasswordHash(entry.name, value.data, passwordHash); code != kSuccess) {
          return code;
        }
      } else if (StoreDatabase::Fold(attribute) == StoreDatabase::Fold("Object Class")) {
        continue;   // the class is the entry's objectClass
      } else if (StoreDatabase::IsReservedAttribute(attribute)) {
        const bool sameNaming = StoreDatabase::Fold(attribute) == StoreDatabase::Fold(own.type) &&
                                StoreDatabase::Fold(value.data) == StoreDatabase::Fold(own.value);
        if (!sameNaming) {
          return db_->Fail(kErrInvalidRequest,
                           entry.name + ": " + attribute + " does not agree with the name");
        }
      }
    }
    return kSuccess;
  }

  Code PasswordHash(const std::string& entryName, std::string_view value, std::string* hash) {
    if (base::StartsWithIgnoringCase(value, kCryptPrefix)) {
      *hash = std::string(value.substr(kCryptPrefix.size()));
      if (hash->empty()) return db_->Fail(kErrInvalidRequest, entryName + ": empty {CRYPT} hash");
      return kSuccess;
    }
    if (HasSchemePrefix(value)) {
      return db_->Fail(kErrInvalidRequest,
                       entryName + ": only {CRYPT} password hashes can be kept");
    }
    if (value.empty()) return db_->Fail(kErrInvalidRequest, entryName + ": empty password");
    *hash = HashPassword(value);
    if (hash->empty()) return db_->Fail(kErrSystemFailure, "crypt(3) could not hash a password");
    return kSuccess;
  }

  Code ListInTransaction(std::string_view base, std::vector<StoreEntry>* entries) {
    std::vector<int64_t> ids;
    auto collect = [&](StoreQuery& query) {
      while (query.Next()) {
        ids.push_back(query.Int(0));
        entries->push_back({query.Text(1), query.Text(2), {}});
      }
      return query.status();
    };
    if (base.empty()) {
      StoreQuery query(*db_, "SELECT id, name, class FROM entries ORDER BY tree_key");
      if (Code code = collect(query); code != kSuccess) return code;
    } else {
      StoreDatabase::Entry root;
      if (Code code = db_->FindEntry(base, &root); code != kSuccess) return code;
      ids.push_back(root.id);
      entries->push_back({root.name, root.objectClass, {}});
      StoreQuery query(*db_,
                       "SELECT id, name, class FROM entries WHERE tree_key > ?1 AND tree_key < ?2 "
                       "ORDER BY tree_key");
      query.Bind(1, root.treeKey).Bind(2, root.treeKey + "g");
      if (Code code = collect(query); code != kSuccess) return code;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (Code code = ListAttributes(ids[i], &(*entries)[i]); code != kSuccess) return code;
    }
    return kSuccess;
  }

  Code ListAttributes(int64_t id, StoreEntry* entry) {
    {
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
    StoreQuery query(*db_, "SELECT hash FROM passwords WHERE entry = ?1");
    query.Bind(1, id);
    if (query.Next()) {
      entry->attributes.emplace_back(
          kPasswordAttribute,
          AttributeValue{kSyntaxCaseIgnoreString, 0, std::string(kCryptPrefix) + query.Text(0)});
    }
    return query.status();
  }

  std::unique_ptr<StoreDatabase> db_;
};

}  // namespace

Code StoreAdmin::Create(const std::string& path, std::string_view treeName,
                        std::unique_ptr<StoreAdmin>* admin) {
  std::unique_ptr<StoreDatabase> db;
  const Code code =
      StoreDatabase::Create(path, treeName.empty() ? kDefaultTreeName : treeName, &db);
  if (code != kSuccess) return code;
  *admin = std::make_unique<StoreAdminImpl>(std::move(db));
  return kSuccess;
}

Code StoreAdmin::Open(const std::string& path, std::unique_ptr<StoreAdmin>* admin) {
  std::unique_ptr<StoreDatabase> db;
  if (Code code = StoreDatabase::Open(path, &db); code != kSuccess) return code;
  *admin = std::make_unique<StoreAdminImpl>(std::move(db));
  return kSuccess;
}

}  // namespace quorbix::directory
