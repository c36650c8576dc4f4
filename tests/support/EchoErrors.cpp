// Linked into every test with -Wl,--wrap=__cxa_throw: the text of every korvalen::Error
// thrown is written to the test's output, including errors a test expects and swallows.
// scripts/test searches that output for the test passwords, so an error text that carries
// a password fails the run even where no test looks at the text.

#include "common/Error.h"

#include <cstdio>
#include <typeinfo>

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*))
{
    if (type && (*type == typeid(korvalen::Error) || *type == typeid(korvalen::RecordBusy))) {
        const QByteArray text = static_cast<korvalen::Error*>(object)->message().toUtf8();
        std::fprintf(stderr, "korvalen::Error thrown: %s\n", text.constData());
    }
    __real___cxa_throw(object, type, destroy);
}

} // extern "C"
