#pragma once
// Small helpers shared by the tests: where things are, and scratch folders.
#include <QString>
#include <QTemporaryDir>

namespace qmtest {

QString sourceDir();  // the checkout
QString dataDir();    // tests/data: recorded traffic and other fixed test data
QString outputDir();  // where screenshots and other artefacts are left for a look
// Runs a shell command, returns its exit status; its output goes to *output when given.
int runCommand(const QString& command, QString* output = nullptr, int timeoutMs = 60000);

}  // namespace qmtest
