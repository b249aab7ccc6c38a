/* libcurl is opened at the first web fetch, not with the program: the sign-in window never needs
 * it, and libcurl brings two dozen libraries of its own (the TLS stack, Kerberos, LDAP, SSH...)
 * that every start would otherwise load and link. The program does not link libcurl; these
 * functions stand in for the libcurl functions the web fetch calls, each passing the call on to
 * the real one. If libcurl cannot be opened, each reports the failure a libcurl call reports for
 * an unusable handle, and the fetch fails with it as any failed transfer does.
 *
 * In C, not C++: the stand-ins for libcurl's two variadic functions take their option as libcurl
 * itself does, an enumeration that C passes as the integer type it is compatible with. */
#define CURL_DISABLE_TYPECHECK /* the definitions below are the functions themselves */
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

/* The soname of the libcurl the program was built against. */
#define QM_LIBCURL "libcurl.so.4"

#define QM_CURL_FUNCTIONS(X)    \
    X(curl_global_init)         \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_setopt)         \
    X(curl_easy_getinfo)        \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_multi_init)          \
    X(curl_multi_cleanup)       \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_info_read)     \
    X(curl_multi_wakeup)

/* The real functions, found once; all null without libcurl. */
static struct {
#define QM_CURL_FIELD(fn) __typeof__(&fn) fn; /* NOLINT(bugprone-macro-parentheses): a declaration */
    QM_CURL_FUNCTIONS(QM_CURL_FIELD)
#undef QM_CURL_FIELD
} real;
static pthread_once_t opened = PTHREAD_ONCE_INIT;

static void OpenLibCurl(void)
{
    /* RTLD_LOCAL: nothing of libcurl's libraries joins the program's global scope. */
    void* h = dlopen(QM_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "quillmere-desktop: %s\n", dlerror());
        return;
    }
#define QM_CURL_BIND(fn) *(void**)&real.fn = dlsym(h, #fn);
    QM_CURL_FUNCTIONS(QM_CURL_BIND)
#undef QM_CURL_BIND
}

#define QM_REAL(fn) (pthread_once(&opened, OpenLibCurl), real.fn)

CURLcode curl_global_init(long flags)
{
    return QM_REAL(curl_global_init) ? real.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    return QM_REAL(curl_easy_init) ? real.curl_easy_init() : NULL;
}

void curl_easy_cleanup(CURL* handle)
{
    if (QM_REAL(curl_easy_cleanup)) real.curl_easy_cleanup(handle);
}

/* libcurl's options take one argument whose type the option's number range tells: a long, an
 * object pointer, a function pointer, a curl_off_t or a blob pointer (as libcurl reads it too). */
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (!QM_REAL(curl_easy_setopt)) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real.curl_easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real.curl_easy_setopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real.curl_easy_setopt(handle, option, va_arg(args, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB)
        result = real.curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        result = real.curl_easy_setopt(handle, option, va_arg(args, void*));
    va_end(args);
    return result;
}

/* Every piece of information comes back through a pointer. */
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    if (!QM_REAL(curl_easy_getinfo)) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real.curl_easy_getinfo(handle, info, out);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    return QM_REAL(curl_slist_append) ? real.curl_slist_append(list, text) : NULL;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (QM_REAL(curl_slist_free_all)) real.curl_slist_free_all(list);
}

CURLM* curl_multi_init(void)
{
    return QM_REAL(curl_multi_init) ? real.curl_multi_init() : NULL;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    return QM_REAL(curl_multi_cleanup) ? real.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    return QM_REAL(curl_multi_add_handle) ? real.curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    return QM_REAL(curl_multi_remove_handle) ? real.curl_multi_remove_handle(multi, handle)
                                             : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    return QM_REAL(curl_multi_perform) ? real.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready)
{
    return QM_REAL(curl_multi_poll) ? real.curl_multi_poll(multi, extra, count, timeoutMs, ready)
                                    : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    return QM_REAL(curl_multi_info_read) ? real.curl_multi_info_read(multi, left) : NULL;
}

CURLMcode curl_multi_wakeup(CURLM* multi)
{
    return QM_REAL(curl_multi_wakeup) ? real.curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}
