#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "framework/crypto/VTCrypto.h"

namespace vt::testing {

// The CryptoError case a call fails with, or nothing when it succeeds or fails otherwise.
template <class F>
std::optional<VTCrypto::CryptoError::Code> cryptoErrorOf(F&& f) {
    try {
        f();
    } catch (const VTCrypto::CryptoError& e) {
        return e.code();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure: " << e.what();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vt::testing
