/*
 * Shows one card in its own frameless Qt Quick window and keeps window, view and mask in step. The
 * model's changes reach the QML view through the view model and also recompute the mask. setFrames
 * gives the window the visible part of the card and shifts the full-size view inside it, so the
 * window's edges do the clipping. orderFrontRegardless asks again whether a compositing manager
 * runs, because translucency decides whether a mask is needed at all.
 */
#include "core/overlay/CardPanel.h"

#include "core/base/Logger.h"
#include "core/overlay/CardIconProvider.h"
#include "platform/Compositing.h"
#include "platform/X11Display.h"

#include <QCoreApplication>
#include <QPainterPath>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>

namespace quorvel {

namespace {

constexpr double cornerRadius = 13;

// Every card shares one engine and one compiled view; both end with the application.
QQmlComponent& cardComponent() {
    // The engine is the component's parent, so both go together. The QPointer then turns null, and
    // a later call builds a new pair instead of returning a dangling reference.
    static QPointer<QQmlComponent> component;
    if (component) return *component;
    auto* engine = new QQmlEngine(QCoreApplication::instance());
    engine->addImageProvider(QString::fromLatin1(CardIconProvider::name), new CardIconProvider);
    component = new QQmlComponent(engine, QUrl(QStringLiteral("qrc:/Quorvel/Overlay/qml/CardView.qml")), engine);
    if (component->isError()) log("card view: " + component->errorString().toStdString());
    return *component;
}

// Returns an item in every case: when creation fails or the root is not a QQuickItem, an empty
// item stands in, because setFrames and updateMask use card_ without a null check.
std::unique_ptr<QQuickItem> makeCardView(CardViewModel& viewModel) {
    auto* object = cardComponent().createWithInitialProperties({{QStringLiteral("card"), QVariant::fromValue<QObject*>(&viewModel)}});
    if (auto* item = qobject_cast<QQuickItem*>(object)) return std::unique_ptr<QQuickItem>(item);
    delete object;
    log("card view: not created, the card stays empty");
    return std::make_unique<QQuickItem>();
}

// Windows sit on whole pixels; rounding the edges keeps neighbouring cards from overlapping.
QRect pixelRect(const QRectF& rect) {
    const int left = static_cast<int>(std::lround(rect.left()));
    const int top = static_cast<int>(std::lround(rect.top()));
    // Width comes from the two rounded edges, not from a rounded width. A card from 10.6 to 20.2
    // becomes 11 to 20, 9 wide, and a neighbour starting at 20.2 starts at 20. Rounding the width
    // 9.6 to 10 would end the card at 21, over that neighbour.
    const int width = static_cast<int>(std::lround(rect.right())) - left;
    const int height = static_cast<int>(std::lround(rect.bottom())) - top;
    return QRect(left, top, std::max(width, 1), std::max(height, 1));
}

}  // namespace

CardPanel::CardPanel() : viewModel_(model_), window_(std::make_unique<QQuickWindow>()) {
    window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint |
                      (platform::windowManagerPlacesClients() ? Qt::X11BypassWindowManagerHint : Qt::WindowFlags()));
    // What Qt's widgets set for Qt::WA_ShowWithoutActivating: the window manager is told that the
    // user did not ask for this window, so it does not raise the card into focus.
    window_->setProperty("_q_showWithoutActivating", true);
    window_->setColor(Qt::transparent);
    window_->setTitle(QStringLiteral("Quorvel card"));
    card_ = makeCardView(viewModel_);
    card_->setParentItem(window_->contentItem());
    // The lambda reads card_, so the item is also the connection's context.
    QObject::connect(&model_, &CardModel::changed, card_.get(), [this] { updateMask(); });
}

CardPanel::~CardPanel() {
    // card_.reset() clears the pointer before it deletes the item. A model change during that
    // teardown would otherwise run updateMask on a null card_.
    QObject::disconnect(&model_, nullptr, card_.get(), nullptr);
    viewModel_.hideToolTip();
    card_.reset();
}

bool CardPanel::isVisible() const { return window_->isVisible(); }

void CardPanel::setFrames(const QRectF& card, const QRectF& visible) {
    const QRect frame = pixelRect(visible);
    // frame_ starts out 0 by 0 and pixelRect gives at least 1 by 1, so the first call always sets
    // the full geometry.
    const bool resized = frame.size() != frame_.size();
    if (resized) {
        window_->setGeometry(frame);
    } else if (frame.topLeft() != frame_.topLeft()) {
        window_->setPosition(frame.topLeft());
    }
    frame_ = frame;

    // The card's origin in window coordinates, negative where its top or left is cut off. A card
    // with top 80 in a chat visible from 100 gets a window at 100 and an offset of -20.
    const QPointF offset(std::round(card.left()) - frame.left(), std::round(card.top()) - frame.top());
    const bool cardChanged = card_->position() != offset || card_->size() != card.size();
    if (card_->position() != offset) card_->setPosition(offset);
    if (card_->size() != card.size()) card_->setSize(card.size());
    if (resized || cardChanged) updateMask();
}

void CardPanel::orderFrontRegardless() {
    // Must come before updateMask, which reads the translucent flag.
    viewModel_.setTranslucent(platform::compositingManagerRunning());
    updateMask();
    // A window that appears is shown in front already.
    if (window_->isVisible()) {
        window_->raise();
    } else {
        window_->show();
    }
}

void CardPanel::orderOut() {
    viewModel_.hideToolTip();
    window_->hide();
}

void CardPanel::updateMask() {
    QRegion mask;
    if (!viewModel_.translucent()) {
        const QRectF shape(card_->position(), card_->size());
        // Compact alone does not mean a badge: an expanded card placed below its bubble is compact
        // too and needs the rounded rectangle.
        if (model_.compact() && !model_.expanded()) {
            mask = QRegion(shape.toRect(), QRegion::Ellipse);
        } else {
            QPainterPath path;
            path.addRoundedRect(shape, cornerRadius, cornerRadius);
            mask = QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill);
        }
        // The shape is that of the whole card, so it is cut to the window. For a translucent card
        // the region stays empty, which removes an earlier mask.
        mask &= QRegion(0, 0, frame_.width(), frame_.height());
    }
    if (mask != window_->mask()) window_->setMask(mask);
}

}  // namespace quorvel
