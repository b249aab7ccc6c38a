#pragma once
// The upload progress window: a small borderless panel in the session window's lower right
// corner with "Importing files", a looping picture and a bar; it hides itself 1.5 s after the last
// upload of a batch has been answered.
#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;

// A 64 x 64 looping picture, painted afresh for every frame, so it is sharp at any scale: a page
// that drops into a tray, under a turning ring of dots.
class TUploadAnimation : public QWidget {
    Q_OBJECT
public:
    explicit TUploadAnimation(QWidget* parent = nullptr);
    static constexpr int kSize = 64;
    static constexpr int kFrames = 16;
    static constexpr int kFrameMs = 70;
    // Starts the loop (it only ticks while the picture is on screen).
    void Start();
    bool Animating() const { return animate_; }
    int Frame() const { return frame_; }
    // One frame drawn at the given device pixel ratio (for tests and the picture itself).
    static void PaintFrame(QPainter& p, int frame);

protected:
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    QTimer* tick_;
    bool animate_ = false;
    int frame_ = 0;
};

class TprogressFrm : public QWidget {
    Q_OBJECT
public:
    // `parent` is the window whose client area holds it.
    explicit TprogressFrm(QWidget* parent);

    static constexpr int kClientWidth = 223;
    static constexpr int kClientHeight = 67;
    static constexpr int kHideDelayMs = 1500;

    QLabel* Label1 = nullptr;
    TUploadAnimation* Image1 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QTimer* Timer1 = nullptr;

    // Fills the bar and starts the delayed hide.
    void HideDelayed();
    // The delayed hide itself.
    void Timer1Timer();
    // The bar's position; values past its range show as the nearest end.
    void SetPosition(int position);
};
