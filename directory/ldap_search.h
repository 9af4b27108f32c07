// The search of the LDAP backend; internal to that backend: only
// ldap_backend.cc and the search's tests include this header.
//
// A search runs on the connection's search handle when that is bound: one
// plain search whose entries are read as they are wanted, so the server
// streams the result at its own pace and the unread rest waits in the
// connection, not in memory. A server that cuts the search at a size or
// administrative limit is asked again in pages (paged-results control),
// leaving out the names already handed on. Without a bound search handle
// every search is paged on the main handle, the next page asked for as soon
// as the one before arrived.
//
// Each entry brings the tool's attributes along; they wait in a
// PrefetchCache for the unit of that object, which then starts from them
// instead of reading the object again.
//
// A connection lost in mid-search (ldap_servers.h) ends the page at the
// names that arrived; once the connection is made again (a new Generation()),
// the search is sent again from the start and leaves out every name handed
// out before, so that each object is handed out once. The names handed out
// are kept for that, by whichever way they came.
#ifndef QUORBIX_DIRECTORY_LDAP_SEARCH_H_
#define QUORBIX_DIRECTORY_LDAP_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "directory/backend.h"
#include "directory/codes.h"
#include "directory/ldap_connection.h"
#include "directory/ldap_unit.h"
#include "directory/name_set.h"

namespace quorbix::directory {

// The LDAP filter of a query: entries of query.objectClass (its LDAP name;
// any class when empty) whose cn matches query.namePattern. In the pattern
// '*' stays a wildcard (a run of them counts as one); every other filter
// special, and each control byte, is escaped (RFC 4515), so that no pattern
// can change the structure of the filter.
std::string SearchFilter(const SearchQuery& query);

// What a search page brought along for one object: its DN as the server gave
// it and its tool attributes.
struct PrefetchedObject {
  std::string dn;
  FoundValues values;
};

// The objects of one search page, by the NDS names handed out, and the bytes
// of their values.
struct PrefetchedPage {
  std::map<std::string, PrefetchedObject> objects;
  size_t bytes = 0;
};

// The pages whose objects wait for their units, oldest first, within limits
// of objects and bytes: beyond them the oldest pages go (their objects are
// then read by their units). The newest page always stays.
class PrefetchCache {
 public:
  static constexpr size_t kObjectLimit = 1024;
  static constexpr size_t kByteLimit = 16u << 20;

  // Keeps `page`; drops pages whose objects were all taken, then the oldest
  // pages while the limits are exceeded.
  void Keep(PrefetchedPage page);
  // What a page brought along for `object` (the NDS name the page handed
  // out), taken out of the cache; nullopt when nothing is kept for it.
  std::optional<PrefetchedObject> Take(const std::string& object);
  void Clear() { pages_.clear(); }

 private:
  std::deque<PrefetchedPage> pages_;   // oldest first
};

// Runs one search at a time over `connection`, which must outlive it.
class LdapSearch {
 public:
  explicit LdapSearch(LdapConnection& connection) : connection_(connection) {}
  LdapSearch(const LdapSearch&) = delete;
  LdapSearch& operator=(const LdapSearch&) = delete;

  // Backend::SearchPage. The cookie handed out goes on with the open search
  // when it comes back with the same query; a paged search's cookie also
  // starts a new paged search from that point. Any other call ends the open
  // search (abandoned on the server) and starts one from the beginning.
  // 0 with `names`; kErrTransportFailure when the connection is closed;
  // kErrInvalidRequest for a scope other than 0, 1, 2 or a cookie that
  // cannot be taken up; kErrNoSuchEntry when the base does not exist or has
  // no DN; kErrSystemFailure when a streamed search cut by the server handed
  // out too many names to leave them out of the pages that follow; another
  // code of the server. `names` is cleared first, unless the connection is
  // closed; a failure of the server's answer also ends the open search.
  Code Page(const SearchQuery& query, std::string* cookie, std::vector<std::string>* names);
  // Drops the open search without telling the server: for when the
  // connection is about to be closed, which ends it there.
  void Forget() { state_.reset(); }

  // A search is sent again at most this often after lost connections.
  static constexpr int kMostReissues = 20;

  PrefetchCache& Prefetched() { return prefetched_; }

 private:
  // The open search. The cookie handed to the caller tells how it goes on:
  // kStreamMark and a page count for a streamed search, kPagedMark and the
  // server's cookie for a paged one.
  struct State {
    SearchQuery query;
    bool streaming = false;
    // Streamed: the search. Paged: the request for the page after the one
    // handed out last, sent as soon as its cookie arrived so that the server
    // prepares it while the caller works on the page before; 0 when none.
    int messageId = 0;
    LDAP* handle = nullptr;        // the handle messageId belongs to
    std::string serverCookie;      // paged: the cookie of the next page
    std::string handedOutCookie;   // the cookie handed to the caller last
    uint64_t pages = 0;
    bool finished = false;
    // Names handed out, all of them, for the paged search that takes over
    // when the server cuts a streamed one, and for a search sent again;
    // kept without the search base they end with.
    NameSet handedOut;
    bool skipHandedOut = false;
    uint64_t handedOutCount = 0;   // names handed out, both ways
    // The connection's generation the requests were sent in; `lost`: the
    // connection went away in mid-search, which is sent again once it is
    // back.
    uint64_t generation = 0;
    bool lost = false;
    int reissues = 0;
  };

  // The next names of the open search, a streamed or a paged one.
  Code StreamPage(std::vector<std::string>* names);
  Code PagedPage(std::vector<std::string>* names);
  // Abandons the open search, if any.
  void End();
  // Sends the open search again after a lost connection, from the start,
  // leaving out the names handed out.
  Code Reissue();
  // The open search lost its connection: the page ends with what arrived.
  Code MarkLost();
  // Sends a search for `query` on `handle`: in pages with `pagedCookie`,
  // plain without; libldap's result code.
  int Send(LDAP* handle, const SearchQuery& query, const std::string* pagedCookie, int* messageId);
  // The NDS name of a search entry; its DN and tool attributes go into
  // `page` for the unit of that object (one pass over the entry). nullopt
  // for an entry whose name has no NDS form.
  std::optional<std::string> CollectEntry(LDAP* handle, LDAPMessage* entry, PrefetchedPage& page);

  LdapConnection& connection_;
  std::optional<State> state_;
  PrefetchCache prefetched_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_SEARCH_H_
