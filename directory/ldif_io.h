// LDIF (RFC 2849) text <-> entries of the embedded store (store_admin.h).
// quorbix-tree import reads a file record by record with LdifRecordReader
// and adds its entries in one transaction; quorbix-tree export writes the
// entries VisitEntries hands it one by one with WriteLdifEntry. Neither holds
// more of a file than one record.
// The LDIF syntax itself (lines, continuations, comments, base64) is handled
// by libldap's LDIF routines; this module maps records to entries.
//
// Mapping of a record to a StoreEntry (store_admin.h):
//   dn: uid=jdoe,ou=People,dc=example,dc=com
//                               name "UID=jdoe.OU=People.DC=example.DC=com"
//   objectClass values          "Object Class" values (syntax 20) as written,
//                               "top" included; the kind follows from them
//                               (KindOfClasses)
//   attribute names             NdsAttributeName (appPlatform ->
//                               "App:Platform", cn -> "CN"), case ignored;
//                               options (";binary", ";lang-en") are kept
//   values                      the tool's attributes by their syntax:
//                               integers (decimal text) 8, streams (any bytes)
//                               21, one value each; every other value keeps
//                               its bytes (texts 3)
// The name's own value is added when the record leaves the naming attribute
// out; values given for it must include the name's. userPassword takes cleartext and
// hashes in any "{SCHEME}" form; operational attributes (entryUUID,
// createTimestamp, ...) are read like any other.
//
// Accepted: content records and "changetype: add" records, an optional
// "version: 1" line first, comments, continuation lines, "attr:: base64".
// Rejected with an error: other changetypes, URL values ("attr:< file://..."),
// options other than ";binary" on the tool's attributes, records without an
// objectClass, naming attribute values without the name's, names without an
// NDS form (multi-valued RDNs, unknown OIDs).
#ifndef QUORBIX_DIRECTORY_LDIF_IO_H_
#define QUORBIX_DIRECTORY_LDIF_IO_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "directory/store_admin.h"

namespace quorbix::directory {

// One record read from LDIF: its entry, or why it cannot be read; the line
// of its first line (the dn), for later messages.
struct LdifRecord {
  StoreEntry entry;
  int64_t line = 0;
  std::string error;   // "SOURCE:LINE: what is wrong"; empty for a good record
};

// A stream buffer over LDIF text that is in memory already, read where it
// is (the text must outlive the buffer), for the readers below.
class LdifTextBuffer : public std::streambuf {
 public:
  explicit LdifTextBuffer(std::string_view text);
};

// The records of an LDIF stream as text, one at a time, keeping in memory
// only the record (and at most a piece of 64 KiB of input ahead): each is cut
// off at the blank line that ends it, the very place where libldap's
// ldif_getline would end it in the whole text; the blank lines between
// records and a byte order mark at the start are left out.
class LdifRecordTexts {
 public:
  LdifRecordTexts(std::istream& input, std::string_view sourceName);
  ~LdifRecordTexts();
  LdifRecordTexts(const LdifRecordTexts&) = delete;
  LdifRecordTexts& operator=(const LdifRecordTexts&) = delete;

  // The next record's text as the file has it, and the line it begins on:
  // true. False at the end of the input, and on a failure: a NUL byte (found
  // when the piece holding it is taken in), with Error() telling it; a
  // failed read of the stream, with StreamError() set.
  bool Next(std::string* text, int64_t* firstLine);
  // "SOURCE:LINE: the file contains a NUL byte"; empty otherwise.
  const std::string& Error() const;
  // The errno of a failed read of the stream (EIO when it left none); 0
  // while reading has not failed.
  int StreamError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the records of an LDIF stream one at a time, keeping in memory only
// the record being read (and at most a piece of 64 KiB of input ahead).
// Records are cut where libldap's ldif_getline ends them; each is read as
// ReadLdifRecords reads it, with the same lines in its messages.
class LdifRecordReader {
 public:
  LdifRecordReader(std::istream& input, std::string_view sourceName);
  ~LdifRecordReader();
  LdifRecordReader(const LdifRecordReader&) = delete;
  LdifRecordReader& operator=(const LdifRecordReader&) = delete;

  // The next record in file order, with its entry or its `error` set: true.
  // False at the end of the input, and when the input as a whole cannot be
  // read: a NUL byte (found when the piece holding it is taken in), an LDIF
  // version other than 1; Error() then tells it. A failure of the stream
  // itself ends the records at once, with Error() empty and StreamError()
  // set.
  bool Next(LdifRecord* record);
  // "SOURCE:LINE: what is wrong" with the input as a whole; empty otherwise.
  const std::string& Error() const;
  // The errno of a failed read of the stream (EIO when it left none); 0
  // while reading has not failed.
  int StreamError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads all records of `text`, all or nothing. On success returns true with
// `records` in file order (none with an error). On the first error returns
// false, leaves `records` empty and sets `error` to "SOURCE:LINE: what is
// wrong", SOURCE being `sourceName` and LINE the 1-based line the problem
// was found on.
bool ReadLdif(std::string_view text, std::string_view sourceName, std::vector<LdifRecord>* records,
              std::string* error);
// Reads each record on its own: true with every record in file order, those
// that cannot be read with their `error` set and an empty entry. False, with
// `error` set and `records` empty, only when the text as a whole cannot be
// read (a NUL byte, an LDIF version other than 1).
bool ReadLdifRecords(std::string_view text, std::string_view sourceName,
                     std::vector<LdifRecord>* records, std::string* error);

// True for the operational attributes that servers keep themselves
// (structuralObjectClass, entryUUID, entryCSN, contextCSN, createTimestamp,
// creatorsName, modifyTimestamp, modifiersName, subschemaSubentry,
// hasSubordinates, entryDN, memberOf, the password policy's pwd... state and
// the like); the LDAP name, options ignored, case ignored.
bool IsOperationalAttribute(std::string_view attribute);

// Writes `entries` as LDIF: "version: 1", then one record per entry, each
// preceded by a blank line, in the given order (ListEntries' order puts
// parents first). Attributes come in their order, operational attributes
// only when `operational` is set (a server refuses them in an add). An entry
// without Object Class values gets its kind's class (organization,
// organizationalUnit, appApplication, person with an sn from its name), and
// one without its name's value of the naming attribute gets it. Stream
// values are always base64; texts are base64 when they are not safe as
// plain LDIF text. Lines are folded at 78 columns. Returns false, with
// `error` naming the entry, when an entry's name has no LDAP form; `out` is
// then unchanged.
bool WriteLdif(std::span<const StoreEntry> entries, std::string* out, std::string* error,
               bool operational = false);

// The first line WriteLdif writes, "version: 1\n".
inline constexpr char kLdifVersionLine[] = "version: 1\n";
// Appends one entry's record to `out` as WriteLdif writes it (the blank line
// before it included): false, with `error` set and `out` unchanged, when
// WriteLdif would fail on this entry.
bool WriteLdifEntry(const StoreEntry& entry, std::string* out, std::string* error,
                    bool operational = false);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDIF_IO_H_
