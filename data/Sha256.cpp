/*
 * Wraps one OpenSSL digest context from construction to destruction: pieces go in through add, and
 * result finishes the digest, after which the context takes no more data.
 */
#include "data/Sha256.h"

#include "common/Error.h"

#include <openssl/evp.h>

namespace korvalen::data {

namespace {

[[noreturn]] void failed()
{
    throw Error(QStringLiteral("Не удалось вычислить контрольную сумму SHA-256 (OpenSSL)"));
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new())
{
    // A throwing constructor gets no destructor call, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m_context);
        failed();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context);
}

void Sha256::add(const char* data, qint64 size)
{
    if (EVP_DigestUpdate(m_context, data, std::size_t(size)) != 1)
        failed();
}

QByteArray Sha256::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char*>(digest.data()), &length) !=
        1)
        failed();
    digest.truncate(int(length));
    return digest;
}

} // namespace korvalen::data
