#pragma once

#include <QByteArray>

struct evp_md_ctx_st;

namespace korvalen::data {

// SHA-256 computed piece by piece, through OpenSSL (which uses the processor's SHA
// instructions: about 20 times as fast here as QCryptographicHash, whose own code
// would add seconds to every gigabyte uploaded).
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qint64 size);
    // The 32-byte digest of everything added.
    QByteArray result();

private:
    evp_md_ctx_st* m_context;
};

} // namespace korvalen::data
