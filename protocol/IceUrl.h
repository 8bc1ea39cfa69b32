#pragma once

#include <QString>

#include <optional>

// A STUN or TURN server URL as the rendezvous server hands them out
// ("stun:host:port", "turn:host:port?transport=udp", "turns:…"; the "//" form is
// taken too), and the forms webrtcbin wants for them.
struct IceUrl {
    QString scheme; // lower case: stun, stuns, turn, turns
    QString host;   // an IPv6 address keeps its brackets
    int port = 0;   // 3478, or 5349 for the TLS schemes, when the URL names none
    QString query;

    // nullopt for a URL without scheme or host, with a bad port, or with
    // credentials or a path inside (credentials belong in their own fields).
    static std::optional<IceUrl> parse(const QString &url);

    // "stun:host:port" / "stun://host:port" → "stun://host:port".
    static std::optional<QString> stunUri(const QString &url);
    // "turn:host:port?transport=udp" / "turns:…" with credentials →
    // "turn://USER:PASS@host:port?transport=udp" with USER and PASS URI-escaped.
    static std::optional<QString> turnUri(const QString &url, const QString &username, const QString &credential);
};
