// libcurl is opened at the first web fetch, not with the program: the sign-in window never needs it,
// and libcurl brings two dozen libraries of its own (the TLS stack, Kerberos, LDAP, SSH...) that
// every start would otherwise load and link. The program does not link libcurl; these functions
// stand in for the libcurl functions the web fetch calls, each passing the call on to the real one.
// If libcurl cannot be opened, each reports the failure a libcurl call reports for an unusable
// handle, and the fetch fails with it as any failed transfer does.
#define CURL_DISABLE_TYPECHECK  // the definitions below are the functions themselves
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// The soname of the libcurl the program was built against.
constexpr const char kLibCurl[] = "libcurl.so.4";

void* LibCurl()
{
    static void* handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_LOCAL: nothing of libcurl's libraries joins the program's global scope.
        handle = ::dlopen(kLibCurl, RTLD_NOW | RTLD_LOCAL);
        if (!handle) std::fprintf(stderr, "quillmere-desktop: %s\n", ::dlerror());
    });
    return handle;
}

// The real function `name` of type Fn, looked up once per function; null without libcurl.
template <class Fn>
Fn Real(const char* name)
{
    void* h = LibCurl();
    return h ? reinterpret_cast<Fn>(::dlsym(h, name)) : nullptr;
}

#define QM_CURL_REAL(fn) static const auto real = Real<decltype(&::fn)>(#fn)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    QM_CURL_REAL(curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    QM_CURL_REAL(curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle)
{
    QM_CURL_REAL(curl_easy_cleanup);
    if (real) real(handle);
}

// libcurl's options take one argument whose type the option's number range tells: a long, an
// object pointer, a function pointer, a curl_off_t or a blob pointer (as libcurl reads it too).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    QM_CURL_REAL(curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(handle, option, va_arg(args, curl_off_t));
    else
        result = real(handle, option, va_arg(args, void*));
    va_end(args);
    return result;
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    QM_CURL_REAL(curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(handle, info, out);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    QM_CURL_REAL(curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    QM_CURL_REAL(curl_slist_free_all);
    if (real) real(list);
}

CURLM* curl_multi_init(void)
{
    QM_CURL_REAL(curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    QM_CURL_REAL(curl_multi_cleanup);
    return real ? real(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    QM_CURL_REAL(curl_multi_add_handle);
    return real ? real(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    QM_CURL_REAL(curl_multi_remove_handle);
    return real ? real(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    QM_CURL_REAL(curl_multi_perform);
    return real ? real(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready)
{
    QM_CURL_REAL(curl_multi_poll);
    return real ? real(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    QM_CURL_REAL(curl_multi_info_read);
    return real ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_wakeup(CURLM* multi)
{
    QM_CURL_REAL(curl_multi_wakeup);
    return real ? real(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
