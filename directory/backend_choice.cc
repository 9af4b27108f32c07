/*
 * Turns the directory setting text into either a store file path or an LDAP URI, then opens the
 * matching backend. Empty text means the default store file. Text that starts, case ignored, with
 * one of the three LDAP schemes means LDAP; anything else is a store path. OpenBackend hands over
 * the backend only on success. Otherwise it builds one error line from the kind and the code and
 * passes it to errorLine when one is set.
 */
#include "directory/backend_choice.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

#include "directory/ldap_backend.h"
#include "directory/store_backend.h"
#include "base/ascii.h"

namespace quorbix::directory {
namespace {

constexpr std::array<std::string_view, 3> kLdapSchemes = {"ldap://", "ldaps://", "ldapi://"};

constexpr char kCreateHint[] = "create one with 'quorbix-tree init' or 'quorbix-tree import FILE'";

using base::StartsWithIgnoringCase;

}  // namespace

DirectorySetting ParseDirectorySetting(std::string_view text) {
  if (text.empty()) return DirectorySetting{DirectorySetting::kStoreFile, kDefaultStoreFile};
  for (std::string_view scheme : kLdapSchemes) {
    if (StartsWithIgnoringCase(text, scheme)) {
      // libldap expects the scheme in lower case; the rest stays as given.
      // Several URIs separated by blanks are a list of servers
      // (ldap_servers.h), each scheme lowered there.
      std::string uri(scheme);
      uri.append(text.substr(scheme.size()));
      return DirectorySetting{DirectorySetting::kLdap, std::move(uri)};
    }
  }
  return DirectorySetting{DirectorySetting::kStoreFile, std::string(text)};
}

// An unset variable is treated like empty text, so the default store file is used.
DirectorySetting ReadDirectorySetting() {
  const char* value = std::getenv(kDirectoryVariable);
  return ParseDirectorySetting(value == nullptr ? std::string_view() : std::string_view(value));
}

Code OpenBackend(const DirectorySetting& setting,
                 const std::function<void(std::string_view)>& errorLine,
                 std::unique_ptr<Backend>* backend) {
  std::unique_ptr<Backend> opened;
  Code code = setting.kind == DirectorySetting::kLdap
                  ? OpenLdapBackend(setting.location, &opened, errorLine)
                  : OpenStoreBackend(setting.location, &opened, errorLine);
  // A backend that reports success without an object is treated as a system failure, so a caller
  // never gets kSuccess with an empty pointer.
  if (code == kSuccess && !opened) code = kErrSystemFailure;
  if (code == kSuccess) {
    *backend = std::move(opened);
    return kSuccess;
  }
  std::string line = "quorbix: ";
  const std::string& where = setting.location;
  if (setting.kind == DirectorySetting::kLdap) {
    // The connection named the time limit that ran out.
    if (code == kErrTimeLimit) return code;
    if (code == kErrTransportFailure) {
      line += "cannot reach the LDAP server at '" + where + "'\n";
    } else {
      line += "cannot open the LDAP directory at '" + where + "' (error " + std::to_string(code) +
              ")\n";
    }
  } else if (code == kErrDirectoryMissing) {
    line += "no directory store at '" + where + "'; " + kCreateHint + "\n";
  } else {
    line += "cannot open the directory store '" + where + "': not a store or not readable; check " +
            kDirectoryVariable + ", or " + kCreateHint + "\n";
  }
  if (errorLine) errorLine(line);
  return code;
}

}  // namespace quorbix::directory
