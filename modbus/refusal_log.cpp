// Refusal lines: one at once per role and peer, then one count per interval.
#include "modbus/refusal_log.h"

#include "platform/board.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t LINE_SIZE = 192;

const char *role_shown(const char *role) {
    return role[0] != '\0' ? role : "(none)";
}

RefusalSource *find(RefusalLog &log, const char *role, const char *peer) {
    for (RefusalSource &source : log.sources)
        if (source.used && strcmp(source.role, role) == 0 && strcmp(source.peer, peer) == 0) return &source;
    return nullptr;
}

RefusalSource *free_source(RefusalLog &log) {
    for (RefusalSource &source : log.sources)
        if (!source.used) return &source;
    return nullptr;
}

} // namespace

void refusal_log_note(RefusalLog &log, const char *role, const char *peer, uint8_t function, int64_t now_ms,
                      RefusalLine line, void *context) {
    refusal_log_flush(log, now_ms, line, context);
    if (RefusalSource *source = find(log, role, peer)) {
        ++source->unreported;
        return;
    }
    RefusalSource *source = free_source(log);
    if (source == nullptr) {
        if (log.others == 0) log.others_since_ms = now_ms;
        ++log.others;
        return;
    }
    *source = {};
    source->used = true;
    snprintf(source->role, sizeof source->role, "%s", role);
    snprintf(source->peer, sizeof source->peer, "%s", peer);
    source->since_ms = now_ms;
    char text[LINE_SIZE];
    snprintf(text, sizeof text,
             "Modbus TCP Security: role '%s' from %s may not use function 0x%02X here; its further refusals "
             "are counted, said once a minute",
             role_shown(role), peer, function);
    line(context, text);
}

int64_t refusal_log_flush(RefusalLog &log, int64_t now_ms, RefusalLine line, void *context) {
    int64_t next = -1;
    const auto wait = [&](int64_t since_ms) {
        const int64_t left = since_ms + REFUSAL_LOG_INTERVAL_MS - now_ms;
        if (next < 0 || left < next) next = left;
    };
    char text[LINE_SIZE];
    for (RefusalSource &source : log.sources) {
        if (!source.used) continue;
        if (now_ms - source.since_ms < REFUSAL_LOG_INTERVAL_MS) {
            wait(source.since_ms);
            continue;
        }
        if (source.unreported == 0) {
            source.used = false; // quiet for a whole interval: its next refusal is logged at once
            continue;
        }
        snprintf(text, sizeof text, "Modbus TCP Security: role '%s' from %s: %llu more refusals in %lld s",
                 role_shown(source.role), source.peer, static_cast<unsigned long long>(source.unreported),
                 static_cast<long long>((now_ms - source.since_ms) / 1000));
        line(context, text);
        source.unreported = 0;
        source.since_ms = now_ms;
        wait(source.since_ms);
    }
    if (log.others > 0) {
        if (now_ms - log.others_since_ms >= REFUSAL_LOG_INTERVAL_MS) {
            snprintf(
                text, sizeof text,
                "Modbus TCP Security: %llu refusals from further roles and peers in %lld s, counted, not "
                "logged one by one",
                static_cast<unsigned long long>(log.others),
                static_cast<long long>((now_ms - log.others_since_ms) / 1000));
            line(context, text);
            log.others = 0;
        } else {
            wait(log.others_since_ms);
        }
    }
    return next;
}
