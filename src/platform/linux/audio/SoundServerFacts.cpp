/*
 * Asks the sound server for its name, version, default source and sources on a private connection,
 * and does all of it on the calling thread. `query` drives a libpulse main loop by hand, and the
 * callbacks run only inside its dispatch, so `Query` needs no lock. Once the context is ready two
 * requests go out together, and a count of outstanding answers tells the loop when the facts are
 * complete. A refused or dropped connection, or the deadline, ends it with an error instead.
 */
#include "platform/linux/audio/SoundServerFacts.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace talvex {

namespace {

struct Query {
    SoundServerFacts facts;
    int pending = 0; // answers still to come once the context is ready
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<Query*>(data);
    if (info) {
        query->facts.server = QStringLiteral("%1 %2").arg(QString::fromUtf8(info->server_name),
                                                          QString::fromUtf8(info->server_version));
        query->facts.defaultSource = QString::fromUtf8(info->default_source_name);
    }
    // Counted down even when `info` is null, which is how libpulse reports a failed request;
    // otherwise the loop would wait until the deadline.
    --query->pending;
}

void onSource(pa_context*, const pa_source_info* info, int last, void* data) {
    auto* query = static_cast<Query*>(data);
    // Called once per source, then once more with `last` positive at the end of the list or
    // negative on an error. Both finish this answer, and `info` must not be read then.
    if (last) {
        --query->pending;
        return;
    }
    if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
        query->facts.sources.append(QString::fromUtf8(info->name));
    }
}

} // namespace

Result<SoundServerFacts> SoundServerFacts::query(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), pa_mainloop_free);
    if (!loop) {
        return Error::platform(QStringLiteral("libpulse could not make a main loop"));
    }
    // Declared after the loop so that it is released first: the context uses the loop's API.
    const std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "TalvexVoice diagnosis"), pa_context_unref);
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return Error::platform(
            QString::fromUtf8(pa_strerror(context ? pa_context_errno(context.get()) : PA_ERR_INTERNAL)));
    }
    Query query;
    bool asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            return Error::platform(QString::fromUtf8(pa_strerror(pa_context_errno(context.get()))));
        }
        if (state == PA_CONTEXT_READY && !asked) {
            asked = true;
            // Set before the loop runs again, as only a dispatch can deliver answers. A request
            // that could not be made gives its count back below.
            query.pending = 2;
            for (pa_operation* operation :
                 {pa_context_get_server_info(context.get(), onServerInfo, &query),
                  pa_context_get_source_info_list(context.get(), onSource, &query)}) {
                if (operation) {
                    pa_operation_unref(operation);
                } else {
                    --query.pending;
                }
            }
        }
        if (asked && query.pending == 0) {
            pa_context_disconnect(context.get());
            return query.facts;
        }
        // Blocks for at most the poll's time-out, so the deadline is checked again soon.
        pa_mainloop_prepare(loop.get(), 50000);
        pa_mainloop_poll(loop.get());
        pa_mainloop_dispatch(loop.get());
    }
    pa_context_disconnect(context.get());
    return Error::platform(
        QStringLiteral("the sound server did not answer within %1 ms").arg(timeout.count()));
}

} // namespace talvex
