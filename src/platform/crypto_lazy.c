/* OpenSSL's libcrypto is opened when it is first needed, not with the program: the sign-in
 * window needs it only to open a remembered password, and loading and linking the library costs
 * every start more than that. The program does not link libcrypto; these functions stand in for
 * the libcrypto functions it calls (sealing a secret, checking the sign-in service's certificate
 * chain), each passing the call on to the real one. If libcrypto cannot be opened, each reports
 * the failure the real function reports for an unusable argument (0, or a null pointer), so a
 * secret is neither sealed nor opened and a chain is never taken as trusted.
 *
 * They are hidden: a module that takes them in does not offer them to the libraries it loads,
 * which keep calling libcrypto themselves. */
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <stdio.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "the soname below is libcrypto 3's"
#endif
#define QM_LIBCRYPTO "libcrypto.so.3"

#define QM_CRYPTO_FUNCTIONS(X)       \
    X(RAND_bytes)                    \
    X(EVP_CIPHER_CTX_new)            \
    X(EVP_CIPHER_CTX_free)           \
    X(EVP_CIPHER_CTX_ctrl)           \
    X(EVP_aes_256_gcm)               \
    X(EVP_EncryptInit_ex)            \
    X(EVP_EncryptUpdate)             \
    X(EVP_EncryptFinal_ex)           \
    X(EVP_DecryptInit_ex)            \
    X(EVP_DecryptUpdate)             \
    X(EVP_DecryptFinal_ex)           \
    X(OPENSSL_sk_new_null)           \
    X(OPENSSL_sk_push)               \
    X(OPENSSL_sk_pop_free)           \
    X(d2i_X509)                      \
    X(X509_free)                     \
    X(X509_STORE_new)                \
    X(X509_STORE_free)               \
    X(X509_STORE_load_file)          \
    X(X509_STORE_CTX_new)            \
    X(X509_STORE_CTX_free)           \
    X(X509_STORE_CTX_init)           \
    X(X509_STORE_CTX_get0_param)     \
    X(X509_VERIFY_PARAM_set_purpose) \
    X(X509_VERIFY_PARAM_set1_host)   \
    X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_verify_cert)

/* The real functions, found once; all null without libcrypto. */
static struct {
#define QM_CRYPTO_FIELD(fn) __typeof__(&fn) fn; /* NOLINT(bugprone-macro-parentheses): a declaration */
    QM_CRYPTO_FUNCTIONS(QM_CRYPTO_FIELD)
#undef QM_CRYPTO_FIELD
} real;
static pthread_once_t opened = PTHREAD_ONCE_INIT;

static void OpenLibCrypto(void)
{
    /* RTLD_LOCAL: libcrypto's names do not join the program's global scope through this call. */
    void* h = dlopen(QM_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "quillmere-desktop: %s\n", dlerror());
        return;
    }
#define QM_CRYPTO_BIND(fn) *(void**)&real.fn = dlsym(h, #fn);
    QM_CRYPTO_FUNCTIONS(QM_CRYPTO_BIND)
#undef QM_CRYPTO_BIND
}

#define QM_REAL(fn) (pthread_once(&opened, OpenLibCrypto), real.fn)

int RAND_bytes(unsigned char* buf, int num)
{
    return QM_REAL(RAND_bytes) ? real.RAND_bytes(buf, num) : 0;
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void)
{
    return QM_REAL(EVP_CIPHER_CTX_new) ? real.EVP_CIPHER_CTX_new() : NULL;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx)
{
    if (QM_REAL(EVP_CIPHER_CTX_free)) real.EVP_CIPHER_CTX_free(ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr)
{
    return QM_REAL(EVP_CIPHER_CTX_ctrl) ? real.EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr) : 0;
}

const EVP_CIPHER* EVP_aes_256_gcm(void)
{
    return QM_REAL(EVP_aes_256_gcm) ? real.EVP_aes_256_gcm() : NULL;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv)
{
    return QM_REAL(EVP_EncryptInit_ex) ? real.EVP_EncryptInit_ex(ctx, cipher, impl, key, iv) : 0;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl)
{
    return QM_REAL(EVP_EncryptUpdate) ? real.EVP_EncryptUpdate(ctx, out, outl, in, inl) : 0;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl)
{
    return QM_REAL(EVP_EncryptFinal_ex) ? real.EVP_EncryptFinal_ex(ctx, out, outl) : 0;
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv)
{
    return QM_REAL(EVP_DecryptInit_ex) ? real.EVP_DecryptInit_ex(ctx, cipher, impl, key, iv) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl)
{
    return QM_REAL(EVP_DecryptUpdate) ? real.EVP_DecryptUpdate(ctx, out, outl, in, inl) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl)
{
    return QM_REAL(EVP_DecryptFinal_ex) ? real.EVP_DecryptFinal_ex(ctx, out, outl) : 0;
}

OPENSSL_STACK* OPENSSL_sk_new_null(void)
{
    return QM_REAL(OPENSSL_sk_new_null) ? real.OPENSSL_sk_new_null() : NULL;
}

int OPENSSL_sk_push(OPENSSL_STACK* st, const void* data)
{
    return QM_REAL(OPENSSL_sk_push) ? real.OPENSSL_sk_push(st, data) : 0;
}

void OPENSSL_sk_pop_free(OPENSSL_STACK* st, void (*func)(void*))
{
    if (QM_REAL(OPENSSL_sk_pop_free)) real.OPENSSL_sk_pop_free(st, func);
}

X509* d2i_X509(X509** a, const unsigned char** in, long len)
{
    return QM_REAL(d2i_X509) ? real.d2i_X509(a, in, len) : NULL;
}

void X509_free(X509* a)
{
    if (QM_REAL(X509_free)) real.X509_free(a);
}

X509_STORE* X509_STORE_new(void)
{
    return QM_REAL(X509_STORE_new) ? real.X509_STORE_new() : NULL;
}

void X509_STORE_free(X509_STORE* store)
{
    if (QM_REAL(X509_STORE_free)) real.X509_STORE_free(store);
}

int X509_STORE_load_file(X509_STORE* store, const char* file)
{
    return QM_REAL(X509_STORE_load_file) ? real.X509_STORE_load_file(store, file) : 0;
}

X509_STORE_CTX* X509_STORE_CTX_new(void)
{
    return QM_REAL(X509_STORE_CTX_new) ? real.X509_STORE_CTX_new() : NULL;
}

void X509_STORE_CTX_free(X509_STORE_CTX* ctx)
{
    if (QM_REAL(X509_STORE_CTX_free)) real.X509_STORE_CTX_free(ctx);
}

int X509_STORE_CTX_init(X509_STORE_CTX* ctx, X509_STORE* store, X509* target, STACK_OF(X509) * untrusted)
{
    return QM_REAL(X509_STORE_CTX_init) ? real.X509_STORE_CTX_init(ctx, store, target, untrusted) : 0;
}

X509_VERIFY_PARAM* X509_STORE_CTX_get0_param(const X509_STORE_CTX* ctx)
{
    return QM_REAL(X509_STORE_CTX_get0_param) ? real.X509_STORE_CTX_get0_param(ctx) : NULL;
}

int X509_VERIFY_PARAM_set_purpose(X509_VERIFY_PARAM* param, int purpose)
{
    return QM_REAL(X509_VERIFY_PARAM_set_purpose) ? real.X509_VERIFY_PARAM_set_purpose(param, purpose) : 0;
}

int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* param, const char* name, size_t namelen)
{
    return QM_REAL(X509_VERIFY_PARAM_set1_host) ? real.X509_VERIFY_PARAM_set1_host(param, name, namelen) : 0;
}

int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc)
{
    return QM_REAL(X509_VERIFY_PARAM_set1_ip_asc) ? real.X509_VERIFY_PARAM_set1_ip_asc(param, ipasc) : 0;
}

/* Not a verified chain unless the real check says so (0: not verified). */
int X509_verify_cert(X509_STORE_CTX* ctx)
{
    return QM_REAL(X509_verify_cert) ? real.X509_verify_cert(ctx) : 0;
}
