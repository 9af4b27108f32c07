/*
 * Applies LDIF change records to a store file one at a time, each record whole or not at all. Adds
 * are turned back into LDIF text and go through StoreAdmin, with its own begin, commit and
 * rollback. Modifies and deletes go through StoreDatabase inside a StoreWriteScope that is
 * finished only after every step succeeded. A modify reads each attribute afresh and parses new
 * values in the stored syntax. Rows it deletes wait in freed_, so a later add to the same
 * attribute in the same record takes back their id and ordinal.
 */
#include "directory/store_apply.h"

#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "directory/ldif_io.h"
#include "directory/names.h"
#include "directory/store_admin.h"
#include "directory/store_schema.h"

namespace quorbix::directory {
namespace {

// One value of an attribute as the store keeps it.
struct StoredValue {
  // The attributes row id. Read negates it for a row whose value is NULL, so value matches, which
  // take only positive rows, skip that row while a whole-attribute delete still finds it.
  int64_t row = 0;
  std::string name;   // as stored
  int64_t ordinal = 0;
  AttributeValue value;
};

class StoreApplierImpl final : public StoreApplier {
 public:
  StoreApplierImpl(std::unique_ptr<StoreDatabase> db, std::unique_ptr<StoreAdmin> admin)
      : db_(std::move(db)), admin_(std::move(admin)) {}

  // Adds need no existing entry and take their own path. For the rest, the name is turned into the
  // store's form, the entry is found, and the change runs inside one write scope. A failure in
  // Remove or Modify returns before Finish is reached.
  Code Apply(const LdifChange& change, std::string* why) override {
    why->clear();
    if (change.kind == LdifChange::kAdd) return Add(change, why);
    std::optional<std::string> name = DnToNds(change.dn);
    if (!name) return Failed(kErrInvalidRequest, "bad dn \"" + change.dn + "\"", why);
    StoreWriteScope scope(*db_);
    if (Code code = scope.Start(); code != kSuccess) return Failed(code, db_->LastError(), why);
    StoreDatabase::Entry entry;
    if (db_->FindEntry(*name, &entry) != kSuccess) {
      return Failed(kErrNoSuchEntry, "no entry " + change.dn, why);
    }
    Code code = change.kind == LdifChange::kDelete ? Remove(entry, why) : Modify(entry, change, why);
    if (code != kSuccess) return code;
    if (Code done = scope.Finish(); done != kSuccess) return Failed(done, db_->LastError(), why);
    return kSuccess;
  }

 private:
  static Code Failed(Code code, std::string text, std::string* why) {
    *why = std::move(text);
    return code;
  }

  // Writes every name and value in the base64 "::" form, so newlines, colons or leading spaces
  // reach ReadLdif intact. Exactly one parsed record is required.
  Code Add(const LdifChange& change, std::string* why) {
    std::string text;
    text += "dn:: " + Base64(change.dn) + "\n";
    for (const auto& [attribute, value] : change.attributes) {
      text += attribute + ":: " + Base64(value) + "\n";
    }
    std::vector<LdifRecord> records;
    std::string error;
    if (!ReadLdif(text, "record", &records, &error) || records.size() != 1) {
      return Failed(kErrInvalidRequest, error, why);
    }
    // AddEntry and Commit share one failure path, so a failed commit is rolled back like a refused
    // entry, and why gets the admin's last error.
    if (Code code = admin_->Begin(); code != kSuccess) return Failed(code, admin_->LastError(), why);
    Code code = admin_->AddEntry(records.front().entry);
    if (code == kSuccess) code = admin_->Commit();
    if (code != kSuccess) {
      admin_->Rollback();
      return Failed(code, admin_->LastError(), why);
    }
    return kSuccess;
  }

  Code Remove(const StoreDatabase::Entry& entry, std::string* why) {
    {
      // One child is enough to refuse, hence LIMIT 1. Next returning false means either no child
      // or a failed query, and status tells them apart.
      StoreQuery children(*db_, "SELECT 1 FROM entries WHERE parent = ?1 LIMIT 1");
      children.Bind(1, entry.id);
      if (children.Next()) return Failed(kErrInvalidRequest, "the entry has entries below it", why);
      if (children.status() != kSuccess) return Failed(children.status(), db_->LastError(), why);
    }
    // The attribute and password rows of the entry go before its entries row. A failure part-way
    // returns before the scope is finished.
    for (const char* sql : {"DELETE FROM attributes WHERE entry = ?1",
                            "DELETE FROM passwords WHERE entry = ?1",
                            "DELETE FROM entries WHERE id = ?1"}) {
      StoreQuery erase(*db_, sql);
      erase.Bind(1, entry.id);
      if (Code code = erase.Run(); code != kSuccess) return Failed(code, db_->LastError(), why);
    }
    return kSuccess;
  }

  Code Modify(const StoreDatabase::Entry& entry, const LdifChange& change, std::string* why) {
    // Only rows deleted by this record may be reused, never rows from an earlier record.
    freed_.clear();
    // Each modification reads its attribute again, so it sees what earlier ones in the record did.
    // Deleting FILE1 and then adding FILE2 finds FILE1 gone and takes its freed row.
    for (const LdifModification& modification : change.modifications) {
      const std::string attribute = NdsAttributeName(modification.attribute);
      if (StoreDatabase::IsReservedAttribute(attribute)) {
        return Failed(kErrIllegalAttribute,
                      modification.attribute + " is defined by the entry's name and class", why);
      }
      std::vector<StoredValue> stored;
      if (Code code = Read(entry.id, attribute, &stored); code != kSuccess) {
        return Failed(code, db_->LastError(), why);
      }
      // The stored syntax wins; the schema's syntax is used only when the attribute has no rows.
      // Every value is parsed before any row changes.
      int32_t syntax = stored.empty() ? SyntaxOf(attribute) : stored.front().value.syntax;
      std::vector<AttributeValue> values;
      for (const std::string& text : modification.values) {
        std::optional<AttributeValue> value = ValueOf(syntax, text);
        if (!value) {
          return Failed(kErrSyntaxViolation,
                        "\"" + text + "\" is not a value of " + modification.attribute, why);
        }
        values.push_back(std::move(*value));
      }
      Code code = kSuccess;
      switch (modification.operation) {
        case LdifModification::kAdd:
          code = AddValues(entry.id, attribute, stored, values, why);
          break;
        case LdifModification::kDelete:
          code = DeleteValues(attribute, stored, values, why);
          break;
        case LdifModification::kReplace:
          // Replace deletes every row silently (why is null) and accepts an absent attribute. It
          // then adds with no duplicate check against the old rows, which are gone. With no
          // values, the attribute just disappears.
          code = DeleteValues(attribute, stored, {}, nullptr);
          if (code == kErrNoSuchValue) code = kSuccess;
          if (code == kSuccess) code = AddValues(entry.id, attribute, {}, values, why);
          break;
      }
      if (code != kSuccess) return code;
    }
    return kSuccess;
  }

  // Rows come in ordinal order, so a whole delete frees them first to last. Integers are narrowed
  // from the column, streams read as blobs, and other syntaxes as text.
  Code Read(int64_t entry, const std::string& attribute, std::vector<StoredValue>* stored) {
    StoreQuery query(*db_,
                     "SELECT id, syntax, value, name, ordinal FROM attributes "
                     "WHERE entry = ?1 AND name_key = ?2 ORDER BY ordinal");
    query.Bind(1, entry).Bind(2, StoreDatabase::Fold(attribute));
    while (query.Next()) {
      StoredValue value;
      value.row = query.Int(0);
      value.value.syntax = static_cast<int32_t>(query.Int(1));
      value.name = query.Text(3);
      value.ordinal = query.Int(4);
      if (query.IsNull(2)) {
        value.row = -value.row;   // a stream without a value: the attribute alone
      } else if (value.value.syntax == kSyntaxInteger) {
        value.value.integer = static_cast<int32_t>(query.Int(2));
      } else if (value.value.syntax == kSyntaxStream) {
        std::vector<uint8_t> bytes = query.Blob(2);
        value.value.data.assign(bytes.begin(), bytes.end());
      } else {
        value.value.data = query.Text(2);
      }
      stored->push_back(std::move(value));
    }
    return query.status();
  }

  // For integer syntax, the whole text must be one decimal number: "6" gives 6, but "six", "6x",
  // "+6", an empty text or an out-of-range number give nullopt. Other syntaxes keep the text as
  // is.
  static std::optional<AttributeValue> ValueOf(int32_t syntax, const std::string& text) {
    AttributeValue value;
    value.syntax = syntax;
    if (syntax != kSyntaxInteger) {
      value.data = text;
      return value;
    }
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value.integer);
    if (error != std::errc() || at != end || text.empty()) return std::nullopt;
    return value;
  }

  // Goes by a's syntax: integers by number, streams byte for byte, anything else ignoring case. So
  // "AOT FILE2" matches "aot file2" for a string, but not for a stream.
  static bool Same(const AttributeValue& a, const AttributeValue& b) {
    if (a.syntax == kSyntaxInteger) return a.integer == b.integer;
    if (a.syntax == kSyntaxStream) return a.data == b.data;
    return base::EqualsIgnoringCase(a.data, b.data);
  }

  Code AddValues(int64_t entry, const std::string& attribute,
                 const std::vector<StoredValue>& stored, const std::vector<AttributeValue>& values,
                 std::string* why) {
    for (const AttributeValue& value : values) {
      for (const StoredValue& each : stored) {
        if (each.row > 0 && Same(each.value, value)) {
          return Failed(kErrDuplicateValue, attribute + " holds that value already", why);
        }
      }
      // A value that takes the place of one this record deleted keeps that
      // row (its id and ordinal), so an undo gives back the entry's attributes
      // in their order.
      auto freed = freed_.find(StoreDatabase::Fold(attribute));
      if (freed != freed_.end() && !freed->second.empty()) {
        // Freed rows are taken oldest first. The new row keeps the old id, stored name spelling
        // and ordinal, but takes the new value's syntax and content.
        StoredValue row = std::move(freed->second.front());
        freed->second.erase(freed->second.begin());
        StoreQuery insert(*db_,
                          "INSERT INTO attributes (id, entry, name, name_key, syntax, ordinal, "
                          "value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.Bind(1, row.row).Bind(2, entry).Bind(3, row.name);
        insert.Bind(4, StoreDatabase::Fold(attribute)).Bind(5, int64_t{value.syntax});
        insert.Bind(6, row.ordinal);
        if (value.syntax == kSyntaxInteger) {
          insert.Bind(7, int64_t{value.integer});
        } else if (value.syntax == kSyntaxStream) {
          insert.BindBlob(7, {reinterpret_cast<const uint8_t*>(value.data.data()),
                              value.data.size()});
        } else {
          insert.Bind(7, value.data);
        }
        if (Code code = insert.Run(); code != kSuccess) return Failed(code, db_->LastError(), why);
        continue;
      }
      if (Code code = db_->AddValue(entry, attribute, value); code != kSuccess) {
        return Failed(code, db_->LastError(), why);
      }
    }
    return kSuccess;
  }

  // Deletes `values` (none: the whole attribute); kErrNoSuchValue when the
  // attribute or one of the values is not there.
  Code DeleteValues(const std::string& attribute, const std::vector<StoredValue>& stored,
                    const std::vector<AttributeValue>& values, std::string* why) {
    auto fail = [&](std::string text) {
      if (why != nullptr) *why = std::move(text);
      return kErrNoSuchValue;
    };
    // Fails even for a whole delete; replace maps this code to success.
    if (stored.empty()) return fail("the entry has no " + attribute);
    std::vector<StoredValue> rows;
    // For a whole delete, every row goes, including a NULL stream row, whose id is made positive
    // again so that the DELETE reaches it.
    if (values.empty()) {
      for (StoredValue each : stored) {
        each.row = each.row < 0 ? -each.row : each.row;
        rows.push_back(std::move(each));
      }
    }
    // Each value takes the first positive row that matches. A missing value fails before any row
    // is deleted.
    for (const AttributeValue& value : values) {
      bool found = false;
      for (const StoredValue& each : stored) {
        if (each.row > 0 && Same(each.value, value)) {
          rows.push_back(each);
          found = true;
          break;
        }
      }
      if (!found) return fail(attribute + " does not hold the value to delete");
    }
    for (StoredValue& row : rows) {
      StoreQuery erase(*db_, "DELETE FROM attributes WHERE id = ?1");
      erase.Bind(1, row.row);
      if (Code code = erase.Run(); code != kSuccess) {
        if (why != nullptr) *why = db_->LastError();
        return code;
      }
      // Each deleted row waits here, with its real id and ordinal, for AddValues.
      freed_[StoreDatabase::Fold(attribute)].push_back(std::move(row));
    }
    return kSuccess;
  }

  // Standard base64 with '=' padding. "Man" gives n = 0x4D616E, with digits 19, 22, 5, 46, so
  // "TWFu". A lone "M" gives "TQ==", and an empty text gives an empty result.
  static std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                   (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                   uint32_t{static_cast<uint8_t>(bytes[i + 2])};
      for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
    }
    if (i < bytes.size()) {
      uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
      if (i + 1 < bytes.size()) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

  std::unique_ptr<StoreDatabase> db_;
  std::unique_ptr<StoreAdmin> admin_;
  // The rows the record being applied deleted, by folded attribute name.
  std::map<std::string, std::vector<StoredValue>> freed_;
};

}  // namespace

// Both handles open the file themselves. If the second fails, the first is released, and applier
// is set only when both opened.
Code StoreApplier::Open(const std::string& path, std::unique_ptr<StoreApplier>* applier) {
  // Each record is committed on its own, so a killed apply keeps every
  // record it applied; the sync is left to the checkpoints (the last one
  // when the store is closed at the end), as a sync per record would make
  // the undo of a large run many times slower.
  std::unique_ptr<StoreDatabase> db;
  if (Code code = StoreDatabase::Open(path, &db, nullptr, StoreSync::kCheckpoints);
      code != kSuccess) {
    return code;
  }
  std::unique_ptr<StoreAdmin> admin;
  if (Code code = StoreAdmin::Open(path, &admin, StoreSync::kCheckpoints); code != kSuccess) {
    return code;
  }
  *applier = std::make_unique<StoreApplierImpl>(std::move(db), std::move(admin));
  return kSuccess;
}

}  // namespace quorbix::directory
