// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <string_view>

namespace vantrel::service {

// The enums as both stores keep them: small words, read back strictly. An unknown word is
// a StoreError (a database written by something else, or by a newer build).
const char* to_text(RequestState state);
const char* to_text(CancelReason reason);
RequestState state_from_text(std::string_view text);
CancelReason reason_from_text(std::string_view text);

}  // namespace vantrel::service
