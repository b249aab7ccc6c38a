/*
 * Checks an RDP server's certificate and keeps a per-user text file of the fingerprints accepted
 * for each host and port. The check parses the PEM data twice: Qt supplies the names and
 * fingerprint to show, OpenSSL verifies the chain and the host name. The check never consults the
 * stored list, so a remembered host still comes back with its problem text, and combining the two
 * answers is left to the caller. Nothing is cached: each lookup or change reads the file again.
 */
#include "rdpcert.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QStringList>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qm::rdp {

namespace {

// Lower-cased so that one host typed in different cases shares a record: "Srv01" with port 3389
// gives "srv01:3389".
QString HostKey(const QString& host, quint16 port)
{
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

// A file that is missing or cannot be opened yields an empty list, which the callers treat as no
// host remembered yet.
QStringList ReadLines()
{
    QFile f(TrustedHosts::FilePath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList lines;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (!line.isEmpty()) lines << line;
    }
    return lines;
}

// Verifies the chain against the system's CAs and the
// host name; returns OpenSSL's reason when it does not verify, else an empty string.
QString VerifyChain(const QByteArray& pem, const QString& host)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())),
                                                  &BIO_free);
    // Each read advances the BIO by one certificate, so the first becomes the leaf and the loop
    // below collects the rest.
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!leaf) return QStringLiteral("The certificate cannot be read.");
    // The deleter frees the certificates along with the stack, since the stack owns what is
    // pushed. They only help to build the path; trust comes from the store.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), extra);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    // The CA folder, looked up by subject hash: only the issuers needed are read (loading the
    // whole bundle costs ~0.1 s per connection).
    X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
    if (!lookup || X509_LOOKUP_add_dir(lookup, X509_get_default_cert_dir(), X509_FILETYPE_PEM) != 1 || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get()) != 1)
        return QStringLiteral("The certificate cannot be checked.");
    const QByteArray name = host.toUtf8();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Must precede X509_verify_cert, which then also fails a valid chain issued for another name.
    X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size()));
    if (X509_verify_cert(ctx.get()) == 1) return {};
    return QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

}  // namespace

QString TrustedHosts::FilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Tarnwick/Quillmere Desktop/rdp-trusted-hosts");
}

// The first record for the host and port decides, so a changed fingerprint gives false. Case is
// ignored because Remember stores lower case while CheckServerCertificate produces upper case.
bool TrustedHosts::IsTrusted(const QString& host, quint16 port, const QString& fingerprint)
{
    const QString key = HostKey(host, port);
    for (const QString& line : ReadLines()) {
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() == 2 && parts[0] == key)
            return parts[1].compare(fingerprint, Qt::CaseInsensitive) == 0;
    }
    return false;
}

bool TrustedHosts::Remember(const QString& host, quint16 port, const QString& fingerprint)
{
    const QString key = HostKey(host, port);
    QStringList kept;
    for (const QString& line : ReadLines())
        if (!line.startsWith(key + QLatin1Char(' '))) kept << line;
    kept << key + QLatin1Char(' ') + fingerprint.toLower();
    const QString path = FilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    // QSaveFile replaces the old list only at commit, so a failed write leaves it intact.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    f.write(kept.join(QLatin1Char('\n')).toUtf8() + '\n');
    return f.commit();
}

CertificateCheck CheckServerCertificate(const QByteArray& pem, const QString& host, quint16 port)
{
    CertificateCheck check;
    check.info.host = host;
    check.info.port = port;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (chain.isEmpty()) {
        check.info.problem = QStringLiteral("The server sent no readable certificate.");
        return check;
    }
    const QSslCertificate& leaf = chain.first();
    // Chosen by whoever made the certificate: kept to plain, short text.
    check.info.subject = ShownCertificateField(leaf.subjectDisplayName());
    check.info.issuer = ShownCertificateField(leaf.issuerDisplayName());
    const QByteArray digest = leaf.digest(QCryptographicHash::Sha256).toHex().toUpper();
    QStringList pairs;
    // The 64 hex digits become 32 pairs, "AB12..." turning into "AB:12:...". With no spaces in it,
    // the fingerprint stays a single field in the stored line.
    for (int i = 0; i + 1 < digest.size(); i += 2) pairs << QString::fromLatin1(digest.mid(i, 2));
    check.info.fingerprint = pairs.join(QLatin1Char(':'));
    check.info.problem = VerifyChain(pem, host);
    check.verified = check.info.problem.isEmpty();
    return check;
}

}  // namespace qm::rdp
