#pragma once
// How the settings dialogs reach a module. The session may live on another
// thread (a device window's link thread): the dialogs never hold it, they hand
// Run the work to do with it, which returns once the work ran there, keeping
// the dialog painted and showing that it waits. The work carries values back
// through the variables it captures.

#include "u_RalvoAgreg.h"

#include <functional>

class TRPanelList;

struct TSessionAccess {
    using TWork = std::function<void(TRalvoAgreg&)>;
    // False when the work could not run (the link closed first).
    std::function<bool(const TWork&)> Run;
    // The session's feature flags (TRalvoAgreg::ff…), read without the link.
    std::function<uint8_t()> Features;
    // The panels the dialogs change along with the module.
    TRPanelList* Panels = nullptr;

    // Work done in place, on this thread: for a session without a link thread.
    static TSessionAccess Direct(TRalvoAgreg& session, TRPanelList* panels) {
        return {[&session](const TWork& work) {
                    work(session);
                    return true;
                },
                [&session] { return session.Features(); }, panels};
    }
};
