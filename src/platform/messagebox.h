#pragma once
// Modal message boxes, behind a seam so tests can record the exact texts without a modal loop.
#include <QString>

#include <functional>

class QWidget;

namespace qm {

enum class BoxKind {
    Error,        // error icon, one OK button
    Information,  // information icon, one OK button
    Plain         // no icon, one OK button (the platform's plain message box)
};

// Shows a modal box and returns when it has been closed. The caption defaults to the
// application's title.
void ShowMessageBox(BoxKind kind, const QString& text, QWidget* parent = nullptr);

// At most a screenful of `text`: a box grows with its text, and a server's text has no limit
// of its own. Longer texts are cut at a line or character limit and end in an ellipsis.
constexpr int kBoxMaxLines = 25;
constexpr int kBoxMaxChars = 2000;
QString ScreenfulOf(const QString& text);

// Tests install a recorder; while one is installed no box is shown.
using MessageBoxHook = std::function<void(BoxKind, const QString&)>;
void SetMessageBoxHook(MessageBoxHook hook);

}  // namespace qm
