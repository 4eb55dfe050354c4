/*
 * Creates, empties and destroys a damage object held by the server, sending nothing once the
 * connection is lost.
 */
#include "Platform/X11/Damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace Platform::X11 {

std::unique_ptr<RootDamage> RootDamage::Create(std::shared_ptr<Connection> connection) {
    if (!connection || !connection->extensions().damage || connection->Lost()) {
        return nullptr;
    }
    // Clears errors already recorded so that they do not fail this creation. The id is made on the
    // client side, so only Sync shows whether the server accepted it.
    connection->TakeErrors();
    const Damage damage = XDamageCreate(connection->display(), connection->root(), XDamageReportNonEmpty);
    if (damage == 0 || !connection->Sync()) {
        return nullptr;
    }
    return std::unique_ptr<RootDamage>(new RootDamage(std::move(connection), damage));
}

RootDamage::~RootDamage() {
    if (!connection_->Lost()) {
        XDamageDestroy(connection_->display(), damage_);
        XFlush(connection_->display());
    }
}

void RootDamage::Subtract() {
    if (!connection_->Lost()) {
        // Only queued here: the next flush or round trip sends it.
        XDamageSubtract(connection_->display(), damage_, 0, 0);
    }
}

}  // namespace Platform::X11
