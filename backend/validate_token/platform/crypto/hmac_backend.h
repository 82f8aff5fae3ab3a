#pragma once
// What each crypto library's source defines for hmac.cpp. Internal to platform/crypto.

#include <string_view>

#include "platform/crypto/hmac.h"

namespace platform::crypto {

// Prepares the keyed state of `key` for `h`, as make_hmac_key; fails when the crypto library
// does. May throw std::bad_alloc, which make_hmac_key turns into its failure.
result<hmac_key> prepare_hmac_key(hash h, std::string_view key);

}  // namespace platform::crypto
