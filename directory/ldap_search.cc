/*
 * Builds search filters, keeps the attributes that search pages bring along, and runs LdapSearch,
 * one open search at a time over a shared LdapConnection. Page() decides whether a call goes on
 * with the open State or starts a new one. It then fills `names` either from a streamed search
 * read entry by entry (StreamPage) or from paged-results requests (PagedPage). A streamed search
 * cut by a server limit switches to paging, and a lost connection marks the State lost so that a
 * later call sends it again. Every entry passes through CollectEntry, which records its name and
 * fills a PrefetchedPage for the PrefetchCache.
 */
#include "directory/ldap_search.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "directory/names.h"

namespace quorbix::directory {
namespace {

// Frees the page control on every return from Send, early ones included.
struct ControlOwner {
  LDAPControl* control = nullptr;
  ~ControlOwner() {
    if (control != nullptr) ldap_control_free(control);
  }
};

// Owns the response controls that ldap_parse_result fills in PagedPage.
struct ControlsOwner {
  LDAPControl** controls = nullptr;
  ~ControlsOwner() {
    if (controls != nullptr) ldap_controls_free(controls);
  }
};

// Owns the BER element ldap_get_dn_ber allocates for walking an entry's attributes.
struct BerOwner {
  BerElement* ber = nullptr;
  ~BerOwner() {
    if (ber != nullptr) ber_free(ber, 0);
  }
};

// The first character of every non-empty cookie handed out: 'S' with a page count for a streamed
// search, 'P' with the server's cookie for a paged one.
constexpr char kStreamMark = 'S';
constexpr char kPagedMark = 'P';
// Names of a streamed search remembered for a paged search taking over.

// RFC 4515 escaping of an assertion value. With `keepWildcards`, '*' stays a
// wildcard (runs of it collapse into one); every other special is escaped,
// so no value can change the structure of the filter around it.
std::string EscapeFilterValue(std::string_view value, bool keepWildcards) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Only the first '*' of a run is written, found by checking the last character written. With
    // wildcards kept, "a**b(" becomes "a*b\28".
    if (c == '*' && keepWildcards) {
      if (result.empty() || result.back() != '*') result += '*';
    } else if (c == '*' || c == '(' || c == ')' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      // A special or control byte becomes a backslash and two lower-case hex digits, high nibble
      // first; for example, byte 0x0a gives "\0a".
      result += '\\';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0f];
    } else {
      result += c;
    }
  }
  return result;
}

// A returning cookie continues the open search only if all of these fields match, the page size
// included.
bool SameQuery(const SearchQuery& a, const SearchQuery& b) {
  return a.base == b.base && a.scope == b.scope && a.objectClass == b.objectClass &&
         a.namePattern == b.namePattern && a.pageSize == b.pageSize;
}

}  // namespace

std::string SearchFilter(const SearchQuery& query) {
  // Pattern "App*" with no class gives "(cn=App*)"; with a class it becomes "(&(objectClass=<its
  // LDAP name>)(cn=App*))".
  std::string filter = "(cn=" + EscapeFilterValue(query.namePattern, true) + ")";
  if (!query.objectClass.empty()) {
    filter = "(&(objectClass=" + EscapeFilterValue(LdapAttributeName(query.objectClass), false) +
             ")" + filter + ")";
  }
  return filter;
}

// --- PrefetchCache ---------------------------------------------------------------

void PrefetchCache::Keep(PrefetchedPage page) {
  while (!pages_.empty() && pages_.front().objects.empty()) pages_.pop_front();
  // Only emptied pages at the front were dropped; an emptied page behind a non-empty one stays for
  // now.
  pages_.push_back(std::move(page));
  size_t objects = 0;
  size_t bytes = 0;
  for (const PrefetchedPage& kept : pages_) {
    objects += kept.objects.size();
    bytes += kept.bytes;
  }
  // The totals cover every kept page, the new one included, and count only objects not yet taken.
  // The oldest pages go until both limits hold or only one page is left. For example, with 1000
  // objects kept and a new page of 100, the total of 1100 exceeds 1024, so the oldest page goes.
  while (pages_.size() > 1 && (objects > kObjectLimit || bytes > kByteLimit)) {
    objects -= pages_.front().objects.size();
    bytes -= pages_.front().bytes;
    pages_.pop_front();
  }
}

std::optional<PrefetchedObject> PrefetchCache::Take(const std::string& object) {
  // Searches oldest first and removes the object it finds, so each prefetched object is given out
  // at most once.
  for (PrefetchedPage& page : pages_) {
    auto found = page.objects.find(object);
    if (found == page.objects.end()) continue;
    PrefetchedObject taken = std::move(found->second);
    page.objects.erase(found);
    return taken;
  }
  return std::nullopt;
}

// --- LdapSearch ------------------------------------------------------------------

int LdapSearch::Send(LDAP* handle, const SearchQuery& query, const std::string* pagedCookie,
                     int* messageId) {
  // A null handle reads as a dead server, and a base with no DN form as a missing object, before
  // anything is sent.
  if (handle == nullptr) return LDAP_SERVER_DOWN;
  const std::optional<std::string> base = NdsToDn(query.base);
  if (!base) return LDAP_NO_SUCH_OBJECT;
  int scope = 0;
  // Scopes 0, 1 and 2 map to base, one level and subtree; any other value is a parameter error.
  switch (query.scope) {
    case 0: scope = LDAP_SCOPE_BASE; break;
    case 1: scope = LDAP_SCOPE_ONELEVEL; break;
    case 2: scope = LDAP_SCOPE_SUBTREE; break;
    default: return LDAP_PARAM_ERROR;
  }
  const std::string filter = SearchFilter(query);
  ControlOwner pageControl;
  LDAPControl* serverControls[] = {nullptr, nullptr};
  if (pagedCookie != nullptr) {
    // Clamped to between 1 and the largest ber_int_t, so a page size of 0 asks for one entry and a
    // huge size_t cannot overflow.
    const auto pageSize = static_cast<ber_int_t>(
        std::clamp<size_t>(query.pageSize, 1, std::numeric_limits<ber_int_t>::max()));
    // An empty cookie asks for the first page; the server's cookie asks for the page after it.
    berval requestCookie = ViewAsBerval(*pagedCookie);
    const int rc =
        ldap_create_page_control(handle, pageSize, &requestCookie, 0, &pageControl.control);
    if (rc != LDAP_SUCCESS) return rc;
    serverControls[0] = pageControl.control;
  }
  // The tool's attributes come along, for the units of the objects found.
  std::vector<char*> attributes;
  for (const std::string& name : ToolLdapAttributes()) {
    // libldap takes a null-terminated array of C strings; the cast only meets its non-const
    // signature.
    attributes.push_back(const_cast<char*>(name.c_str()));
  }
  attributes.push_back(nullptr);
  // Asynchronous: only the message id comes back, and results are read later through WaitResult.
  return ldap_search_ext(handle, base->c_str(), scope, filter.c_str(), attributes.data(), 0,
                         serverControls, nullptr, nullptr, LDAP_NO_LIMIT, messageId);
}

void LdapSearch::End() {
  // A request of an earlier generation went with its handle.
  if (state_ && state_->messageId != 0 && state_->handle != nullptr &&
      state_->generation == connection_.Generation() && !connection_.Failed()) {
    // Abandoned only for a request of the current generation on a connection that has not failed.
    ldap_abandon_ext(state_->handle, state_->messageId, nullptr, nullptr);
  }
  // The State goes in every case, so the next Page starts afresh.
  state_.reset();
}

Code LdapSearch::Page(const SearchQuery& query, std::string* cookie,
                      std::vector<std::string>* names) {
  // A closed connection answers before `names` is touched; a failed one gives back its recorded
  // code.
  if (connection_.Handle() == nullptr) return kErrTransportFailure;
  if (connection_.Failed()) return connection_.FailureCode();
  names->clear();
  // These checks return before End(), so a bad query leaves the open search running.
  if (query.scope < 0 || query.scope > 2) return kErrInvalidRequest;
  if (!NdsToDn(query.base)) return kErrNoSuchEntry;

  // Going on needs an open search, a non-empty cookie equal to the last one handed out, and the
  // same query. A 'P' cookie from an ended search fails this test and starts a new paged search
  // from that point.
  const bool goesOn = state_ && !cookie->empty() && *cookie == state_->handedOutCookie &&
                      SameQuery(state_->query, query);
  if (!goesOn) {
    End();
    State state;
    state.query = query;
    state.handedOut = NameSet("." + query.base);
    state.generation = connection_.Generation();
    if (!cookie->empty()) {
      // Only a paged search can be taken up again from its cookie.
      if ((*cookie)[0] != kPagedMark) return kErrInvalidRequest;
      // The mark is stripped; streaming stays false and messageId 0, so PagedPage sends the first
      // request with this cookie.
      state.serverCookie = cookie->substr(1);
    } else if (LDAP* const handle = connection_.SearchHandle(); handle != nullptr) {
      state.streaming = true;
      state.handle = handle;
      const int rc = Send(handle, query, nullptr, &state.messageId);
      if (rc != LDAP_SUCCESS) {
        // The connection records the failure; state_ was never set, so no search stays open.
        connection_.Report(handle, rc);
        return FromLdap(rc);
      }
    }
    state_ = std::move(state);
  } else if (state_->lost || state_->generation != connection_.Generation()) {
    if (const Code code = Reissue(); code != kSuccess) {
      End();
      return code;
    }
  }

  Code code = kSuccess;
  // A search still lost after Reissue hands out no names this time, only a fresh cookie, so the
  // caller comes back.
  if (!state_->lost) code = state_->streaming ? StreamPage(names) : PagedPage(names);
  // Any failure ends the search, abandoning it where possible, and leaves `names` empty.
  if (code != kSuccess) {
    End();
    names->clear();
    return code;
  }
  // An empty cookie tells the caller there is nothing more.
  if (state_->finished) {
    state_.reset();
    cookie->clear();
  } else {
    *cookie = state_->handedOutCookie;
  }
  return kSuccess;
}

Code LdapSearch::Reissue() {
  State& search = *state_;
  // Counted over the search's whole life: the 21st reissue fails with kErrTransportFailure.
  if (++search.reissues > kMostReissues) return kErrTransportFailure;
  search.generation = connection_.Generation();
  search.lost = false;
  search.finished = false;
  // From here on, every name handed out before is skipped, whichever way the new search delivers
  // it.
  search.skipHandedOut = true;
  search.serverCookie.clear();
  search.messageId = 0;
  search.handle = connection_.SearchHandle();
  // Streams again when a search handle is bound now; otherwise it pages from the start.
  search.streaming = search.handle != nullptr;
  if (!search.streaming) return kSuccess;   // PagedPage sends the first page
  const int rc = Send(search.handle, search.query, nullptr, &search.messageId);
  if (rc == LDAP_SUCCESS) return kSuccess;
  search.messageId = 0;
  connection_.Report(search.handle, rc);
  // A send that fails because the connection went away again counts as lost, not as an error.
  if (connection_.Lost()) return MarkLost();
  return FromLdap(rc);
}

Code LdapSearch::MarkLost() {
  State& search = *state_;
  search.lost = true;
  // The request went with the connection, so nothing is left to wait for or abandon.
  search.messageId = 0;
  // A cookie of its own, so that the caller comes back for the rest.
  search.handedOutCookie = kStreamMark + std::to_string(++search.pages);
  return kSuccess;
}

Code LdapSearch::StreamPage(std::vector<std::string>* names) {
  State& search = *state_;
  PrefetchedPage page;
  // A page size of 0 still hands out one name per call.
  const size_t pageSize = std::max<size_t>(search.query.pageSize, 1);
  while (names->size() < pageSize) {
    MessageOwner message;
    int waitCode = LDAP_SUCCESS;
    // Takes one message of the search at a time. A result of zero or less means either a lost
    // connection, which ends the page with the names so far, or another failure.
    if (connection_.WaitResult(search.handle, search.messageId, LDAP_MSG_ONE, true,
                               &message.message, &waitCode) <= 0) {
      if (!connection_.Lost()) return FromLdap(waitCode);
      prefetched_.Keep(std::move(page));
      return MarkLost();
    }
    const int type = ldap_msgtype(message.message);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      std::optional<std::string> name = CollectEntry(search.handle, message.message, page);
      // An entry with no NDS name is skipped and does not count towards the page.
      if (!name) continue;
      if (search.skipHandedOut && search.handedOut.Contains(*name)) {
        // A name handed out before is dropped together with its prefetched values.
        page.objects.erase(*name);
        continue;
      }
      // Every name is kept, however many: a server may cut the search at
      // any size limit, and the paging that takes over must skip them all.
      search.handedOut.Insert(*name);
      ++search.handedOutCount;
      names->push_back(std::move(*name));
      continue;
    }
    if (type != LDAP_RES_SEARCH_RESULT) continue;   // a reference: not followed

    // The final result ends the request, so nothing is left to abandon.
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
    // Only the size and administrative limits lead on to paging; any other result code ends the
    // search.
    if (resultCode != LDAP_SIZELIMIT_EXCEEDED && resultCode != LDAP_ADMINLIMIT_EXCEEDED) {
      connection_.Report(search.handle, resultCode);
      return FromLdap(resultCode);
    }
    // Cut at the server's limit: the rest comes in pages, without the names
    // handed out already.
    search.streaming = false;
    search.skipHandedOut = true;
    // A bare 'P' cookie with an empty server cookie and no request makes the next call send the
    // first paged request, skipping the streamed names. This page may hold fewer names than the
    // page size.
    search.handedOutCookie = std::string(1, kPagedMark);
    prefetched_.Keep(std::move(page));
    return kSuccess;
  }
  prefetched_.Keep(std::move(page));
  // A full page: the search stays open on the server, and the count gives each cookie a new value.
  search.handedOutCookie = kStreamMark + std::to_string(++search.pages);
  return kSuccess;
}

Code LdapSearch::PagedPage(std::vector<std::string>* names) {
  State& search = *state_;
  // No request is in flight, so one is sent now, on the search handle if it is bound, else on the
  // main handle.
  if (search.messageId == 0) {
    LDAP* const searchHandle = connection_.SearchHandle();
    search.handle = searchHandle != nullptr ? searchHandle : connection_.Handle();
    const int rc = Send(search.handle, search.query, &search.serverCookie, &search.messageId);
    if (rc != LDAP_SUCCESS) {
      search.messageId = 0;
      connection_.Report(search.handle, rc);
      if (connection_.Lost()) return MarkLost();
      return FromLdap(rc);
    }
  }
  LDAP* const handle = search.handle;
  MessageOwner result;
  int waitCode = LDAP_SUCCESS;
  // LDAP_MSG_ALL waits for the whole page: its entries and the final result in one chain.
  const int got = connection_.WaitResult(handle, search.messageId, LDAP_MSG_ALL, true,
                                         &result.message, &waitCode);
  // The request is either answered or dead, so it is cleared before the checks.
  search.messageId = 0;
  if (got <= 0) {
    if (connection_.Lost()) return MarkLost();
    return FromLdap(waitCode);
  }
  int resultCode = LDAP_SUCCESS;
  ControlsOwner responseControls;
  const int rc = ldap_parse_result(handle, result.message, &resultCode, nullptr, nullptr, nullptr,
                                   &responseControls.controls, 0);
  if (rc != LDAP_SUCCESS) return FromLdap(rc);
  if (resultCode == LDAP_SIZELIMIT_EXCEEDED || resultCode == LDAP_ADMINLIMIT_EXCEEDED) {
    // Paging cannot pass this one: the server limits paged results too.
    connection_.Explain("the LDAP server's size limit ended the search after " +
                        std::to_string(search.handedOutCount) +
                        " objects, paged results included; its administrator can raise the "
                        "limit for this user (for slapd: size.prtotal in a limits rule)");
    return kErrSystemFailure;
  }
  if (resultCode != LDAP_SUCCESS) {
    connection_.Report(handle, resultCode);
    return FromLdap(resultCode);
  }

  PrefetchedPage page;
  // ldap_first_entry and ldap_next_entry walk only the entries of the chain, passing over
  // references and the final result.
  for (LDAPMessage* entry = ldap_first_entry(handle, result.message); entry != nullptr;
       entry = ldap_next_entry(handle, entry)) {
    std::optional<std::string> name = CollectEntry(handle, entry, page);
    if (!name) continue;
    if (search.skipHandedOut && search.handedOut.Contains(*name)) {
      page.objects.erase(*name);
      continue;
    }
    // Kept for a search sent again after a lost connection.
    search.handedOut.Insert(*name);
    ++search.handedOutCount;
    names->push_back(std::move(*name));
  }
  prefetched_.Keep(std::move(page));

  // A missing response control, a failed parse or an empty cookie all leave nextCookie empty,
  // which finishes the search.
  std::string nextCookie;
  LDAPControl* response =
      ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, responseControls.controls, nullptr);
  if (response != nullptr) {
    ber_int_t estimate = 0;
    berval cookieValue{0, nullptr};
    if (ldap_parse_pageresponse_control(handle, response, &estimate, &cookieValue) ==
            LDAP_SUCCESS &&
        cookieValue.bv_val != nullptr) {
      // The cookie is copied before libldap's buffer is freed.
      nextCookie.assign(cookieValue.bv_val, cookieValue.bv_len);
      ber_memfree(cookieValue.bv_val);
    }
  }
  if (nextCookie.empty()) {
    search.finished = true;
    return kSuccess;
  }
  search.serverCookie = nextCookie;
  // The handed-out cookie carries the server's cookie, so paging can restart from here even after
  // this search ends.
  search.handedOutCookie = kPagedMark + nextCookie;
  // The next page is asked for at once; a request that cannot be sent now
  // is sent again when the page is wanted.
  if (Send(handle, search.query, &search.serverCookie, &search.messageId) != LDAP_SUCCESS) {
    // With messageId 0, the next PagedPage sends the request itself.
    search.messageId = 0;
  }
  return kSuccess;
}

std::optional<std::string> LdapSearch::CollectEntry(LDAP* handle, LDAPMessage* entry,
                                                    PrefetchedPage& page) {
  BerOwner ber;
  berval dn{0, nullptr};
  // An entry whose DN cannot be read is skipped.
  if (ldap_get_dn_ber(handle, entry, &ber.ber, &dn) != LDAP_SUCCESS || dn.bv_val == nullptr) {
    return std::nullopt;
  }
  // An entry whose name has no NDS form cannot be handed on; it is left out.
  std::optional<std::string> name = DnToNds(std::string_view(dn.bv_val, dn.bv_len));
  if (!name) return std::nullopt;
  PrefetchedObject object;
  // The DN is kept exactly as the server sent it.
  object.dn.assign(dn.bv_val, dn.bv_len);
  berval attribute{0, nullptr};
  berval* values = nullptr;
  while (ldap_get_attribute_ber(handle, entry, ber.ber, &attribute, &values) == LDAP_SUCCESS &&
         attribute.bv_val != nullptr) {
    // Attributes are filed under their UnitKey; two names with the same key share one value list.
    std::vector<std::string>& raw =
        object.values[UnitKey(std::string_view(attribute.bv_val, attribute.bv_len))];
    // Stops at a null pointer or a value without bytes; each value's length adds to the page's
    // byte total.
    for (const berval* value = values; value != nullptr && value->bv_val != nullptr; ++value) {
      raw.emplace_back(value->bv_val, value->bv_len);
      page.bytes += value->bv_len;
    }
    ber_memfree(values);
    values = nullptr;
  }
  // An entry seen twice in one page keeps the later data.
  page.objects.insert_or_assign(*name, std::move(object));
  return name;
}

}  // namespace quorbix::directory
