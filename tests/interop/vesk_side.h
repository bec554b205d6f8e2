// This library's side of the interop tests: the neutral message description
// encoded with BuildPdu and BuildAuthentication, and whole messages decoded
// with ParseAuthentication and ParsePdu.

#ifndef VESK_TESTS_INTEROP_VESK_SIDE_H
#define VESK_TESTS_INTEROP_VESK_SIDE_H

#include <optional>
#include <string>

#include "interop/message.h"

namespace interop::vesk_side {

// Build returns the message our encoder writes for m, or an empty result
// with the reason in *why. Everything it made is released.
Bytes Build(const Message &m, std::string *why);

// Parse returns the message our decoder reads from bytes, or nothing with
// the reason in *why. Everything it made is released.
std::optional<Message> Parse(const Bytes &bytes, std::string *why);

}  // namespace interop::vesk_side

#endif  // VESK_TESTS_INTEROP_VESK_SIDE_H
