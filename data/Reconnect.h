#pragma once

#include "common/Error.h"
#include "data/Backend.h"
#include "data/Connection.h"

namespace korvalen::data {

// Runs one unit of work on the connection's backend. When the unit began outside a
// transaction and failed because the link to the server was lost (a server restart),
// the connection is opened anew and the unit runs once more, so that the user's next
// command works without restarting the program.
template <class F> auto withReconnect(Connection& connection, F&& unit)
{
    Backend& backend = connection.backend();
    if (!backend.inTransaction()) {
        try {
            return unit(backend);
        } catch (const Error&) {
            if (!backend.broken())
                throw;
        }
        return unit(connection.backend());
    }
    return unit(backend);
}

} // namespace korvalen::data
