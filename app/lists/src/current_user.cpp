/*
 * Keeps one process-wide provider function that tells who is signed in; while none is set, there
 * is no user.
 */
#include "app/lists/current_user.h"

namespace applists {
namespace {
CurrentUserIdProvider& provider() {
  static CurrentUserIdProvider p;
  return p;
}
}  // namespace

void setCurrentUserIdProvider(CurrentUserIdProvider p) { provider() = std::move(p); }

std::optional<std::string> currentUserId() {
  const auto& p = provider();
  return p ? p() : std::nullopt;
}

}  // namespace applists
