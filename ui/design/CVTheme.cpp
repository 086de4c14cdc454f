/*
 * Chooses light or dark and puts the matching colours on the application. An explicit choice is
 * taken as it is; otherwise the desktop portal is asked over D-Bus, and Fusion's standard palette
 * decides when that gives no answer. An appearance is applied as a palette built from the colour
 * tokens, set after the style. Nothing is remembered between calls, so a change of choice means
 * resolving and applying again.
 */
#include "ui/design/CVTheme.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyleFactory>

#include "ui/design/CVStyle.hpp"

namespace corvane {

QPalette CVTheme::palette(CVAppearance appearance) {
    QPalette palette;
    // Active and inactive windows look alike. Only the three text roles differ when disabled, so a
    // disabled button's text changes colour while its fill does not.
    const auto set = [&](QPalette::ColorRole role, const CVDynamicColor& token) {
        const QColor color = token.resolved(appearance);
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        QColor disabled = color;
        if (role == QPalette::WindowText || role == QPalette::Text || role == QPalette::ButtonText) {
            disabled = CVColor::inkTertiary.resolved(appearance);
        }
        palette.setColor(QPalette::Disabled, role, disabled);
    };
    set(QPalette::Window, CVColor::canvas);
    set(QPalette::WindowText, CVColor::ink);
    set(QPalette::Base, CVColor::surfaceRaised);
    set(QPalette::AlternateBase, CVColor::surface);
    set(QPalette::Text, CVColor::ink);
    set(QPalette::PlaceholderText, CVColor::inkTertiary);
    set(QPalette::Button, CVColor::surfaceRaised);
    set(QPalette::ButtonText, CVColor::ink);
    set(QPalette::BrightText, CVColor::surface);
    set(QPalette::ToolTipBase, CVColor::surface);
    set(QPalette::ToolTipText, CVColor::ink);
    set(QPalette::Highlight, CVColor::accent);
    set(QPalette::HighlightedText, CVColor::surface);
    set(QPalette::Link, CVColor::interactive);
    set(QPalette::LinkVisited, CVColor::interactive);
    set(QPalette::Light, CVColor::surfaceRaised);
    set(QPalette::Midlight, CVColor::hairline);
    set(QPalette::Mid, CVColor::hairline);
    set(QPalette::Dark, CVColor::inkTertiary);
    set(QPalette::Shadow, CVColor::ink);
    return palette;
}

void CVTheme::apply(QApplication& application, CVAppearance appearance) {
    // A style already in place is kept, so switching appearance only swaps the palette. The
    // application takes ownership of the new style.
    if (dynamic_cast<CVStyle*>(application.style()) == nullptr) application.setStyle(new CVStyle());
    application.setPalette(palette(appearance));
}

std::optional<CVAppearance> CVTheme::portalColorScheme() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    message << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // The call blocks its thread for up to 250 ms, so a silent portal delays the caller no longer
    // than that.
    const QDBusMessage reply = bus.call(message, QDBus::Block, 250);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // The value arrives as a variant, sometimes wrapped in a second one.
    QVariant value = reply.arguments().first();
    // Peels off wrappers until a plain value is left: a variant holding a variant holding 1 takes
    // two turns and yields 1.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    // Values other than 1 and 2, 0 among them, count as no preference and leave the decision to
    // the caller.
    if (scheme == 1) return CVAppearance::dark;
    if (scheme == 2) return CVAppearance::light;
    return std::nullopt;
}

CVAppearance CVTheme::resolve(CVAppearanceChoice choice) {
    if (choice == CVAppearanceChoice::light) return CVAppearance::light;
    if (choice == CVAppearanceChoice::dark) return CVAppearance::dark;
    if (const auto scheme = portalColorScheme()) return *scheme;
    // A temporary style made just to read its palette and deleted on return. If Fusion cannot be
    // created, a default palette is judged instead.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return appearanceOf(fusion ? fusion->standardPalette() : QPalette());
}

}  // namespace corvane
