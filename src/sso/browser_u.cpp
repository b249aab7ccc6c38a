#include "browser_u.h"

#include <unistd.h>

#include <QFileInfo>
#include <QLibrary>
#include <QVBoxLayout>

#include <stdexcept>

#include "platform/modulefile.h"
#include "sso/https_request.h"
#include "sso/webview/webview_module.h"

namespace {

constexpr int kClientWidth = 816, kClientHeight = 634;

struct Engine {
    qm_webview_create_fn create = nullptr;
    qm_webview_navigate_fn navigate = nullptr;
    qm_webview_run_script_fn runScript = nullptr;
};

Engine* loadedEngine = nullptr;

// The chain a page's server offered, refused by the system's store: accepted only when it verifies
// against the deployment's own CAs for the page's host.
bool TrustChain(const QList<QSslCertificate>& chain, const QString& host)
{
    return qm::sso::ChainVerifiesAgainstCaBundle(chain, host);
}

const Engine& LoadEngine()
{
    if (loadedEngine) return *loadedEngine;
    // The engine's sandbox cannot run for the superuser (CI runs as root); everyone else keeps it.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QLibrary library(qm::ModuleFile(QM_WEBVIEW_MODULE_FILE));
    library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library.load())
        throw std::runtime_error("The embedded browser could not be loaded: " +
                                 library.errorString().toStdString());
    auto* e = new Engine;
    e->create = reinterpret_cast<qm_webview_create_fn>(library.resolve("qm_webview_create"));
    e->navigate = reinterpret_cast<qm_webview_navigate_fn>(library.resolve("qm_webview_navigate"));
    e->runScript = reinterpret_cast<qm_webview_run_script_fn>(library.resolve("qm_webview_run_script"));
    if (!e->create || !e->navigate || !e->runScript) {
        delete e;
        throw std::runtime_error("The embedded browser module is incomplete.");
    }
    // Stays loaded for the rest of the run (the engine cannot be unloaded safely).
    loadedEngine = e;
    return *loadedEngine;
}

}  // namespace

TBrowser::TBrowser(QWidget* AOwner) : QWidget(AOwner, Qt::Window)
{
    const Engine& engine = LoadEngine();
    setObjectName(QStringLiteral("Browser"));
    setWindowTitle(QStringLiteral("Quillmere"));
    resize(kClientWidth, kClientHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    WebBrowser = engine.create(this, &TrustChain);
    WebBrowser->setObjectName(QStringLiteral("WebBrowser"));
    layout->addWidget(WebBrowser);
    // Keys typed into the window go to the page.
    setFocusProxy(WebBrowser);
}

TBrowser::~TBrowser() = default;

void TBrowser::showEvent(QShowEvent* e)
{
    if (!mPlaced) {
        mPlaced = true;
        if (QWidget* owner = parentWidget()) {
            const QRect o = owner->window()->frameGeometry();
            move(o.center() - QPoint(width() / 2, height() / 2) + QPoint(1, 1));
        }
    }
    QWidget::showEvent(e);
}

void TBrowser::Navigate2(const QUrl& url)
{
    loadedEngine->navigate(WebBrowser, url);
}

void TBrowser::RunScriptForTests(const QString& script)
{
    loadedEngine->runScript(WebBrowser, script);
}

bool TBrowser::EngineLoaded()
{
    return loadedEngine != nullptr;
}
