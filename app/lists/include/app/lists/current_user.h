// Who is signed in, as the data layer sees it: the user id of the stored login, read at each
// request and at each read or write of the offline cache. The sign-in layer installs the provider;
// until it does, nobody is signed in (the cache then uses the folder "visitor").
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace applists {

using CurrentUserIdProvider = std::function<std::optional<std::string>()>;

void setCurrentUserIdProvider(CurrentUserIdProvider provider);
std::optional<std::string> currentUserId();

}  // namespace applists
