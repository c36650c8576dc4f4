#pragma once

#include "common/Error.h"

#include <functional>
#include <QString>

namespace korvalen::testing {

// The message of the korvalen::Error that f throws; empty when it throws none.
inline QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

} // namespace korvalen::testing
