// The webrtcbin helpers: ICE server URLs as webrtcbin takes them, the ICE agent
// set-up (no UPnP, keepalive checks, loopback gathering), and the m-line/mid
// mapping of descriptions.
#include "media/GstWebRtc.h"
#include "protocol/IceUrl.h"

#include <QTest>

class TestSessionIce : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY2(GstWebRtc::init(), qPrintable(GstWebRtc::error())); }

    void stunUrls() {
        QCOMPARE(IceUrl::stunUri("stun:stun.example.org:19302"), QString("stun://stun.example.org:19302"));
        QCOMPARE(IceUrl::stunUri("stun:stun.example.org"), QString("stun://stun.example.org:3478"));
        QCOMPARE(IceUrl::stunUri(" stun://10.0.0.1:3479 "), QString("stun://10.0.0.1:3479"));
        QCOMPARE(IceUrl::stunUri("stun:[::1]:3478"), QString("stun://[::1]:3478"));
        QVERIFY(!IceUrl::stunUri("turn:turn.example.org:3478"));
        QVERIFY(!IceUrl::stunUri("stun:host:99999"));
        QVERIFY(!IceUrl::stunUri("stun:"));
        QVERIFY(!IceUrl::stunUri("nonsense"));
    }

    void turnUrls() {
        QCOMPARE(IceUrl::turnUri("turn:turn.example.org:3478?transport=udp", "1700000000:viewer", "p@ss/w:rd"),
                 QString("turn://1700000000%3Aviewer:p%40ss%2Fw%3Ard@turn.example.org:3478?transport=udp"));
        QCOMPARE(IceUrl::turnUri("turns:turn.example.org?transport=tcp", "u", "c"),
                 QString("turns://u:c@turn.example.org:5349?transport=tcp"));
        QVERIFY(!IceUrl::turnUri("turn:user@host:3478", "u", "c")); // credentials belong in their fields
        QVERIFY(!IceUrl::turnUri("stun:host:3478", "u", "c"));
    }

    void iceServersOnWebrtcbin() {
        GstElement *w = GstWebRtc::createWebRtcBin("t");
        QVERIFY(w);
        gst_object_ref_sink(w);
        // Nothing given: no servers at all.
        gchar *stun = nullptr;
        g_object_get(w, "stun-server", &stun, nullptr);
        QVERIFY(!stun);
        QCOMPARE(GstWebRtc::applyIceServers(
                     w, {"stun:a.example:3478", "stun:b.example:3478", "turn:t.example:3478?transport=udp", "bogus"},
                     "user", "secret"),
                 2);
        g_object_get(w, "stun-server", &stun, nullptr);
        QCOMPARE(QString::fromUtf8(stun), QString("stun://a.example:3478")); // the first one
        g_free(stun);

        GObject *agent = GstWebRtc::niceAgent(w);
        QVERIFY(agent);
        gboolean upnp = TRUE, keepalive = FALSE;
        g_object_get(agent, "upnp", &upnp, "keepalive-conncheck", &keepalive, nullptr);
        QVERIFY(!upnp);
        QVERIFY(keepalive);
        g_object_unref(agent);
        gst_object_unref(w);
    }

    void iceAddressesFromEnvironment() {
        const QByteArray old = qgetenv("VELMO_ICE_ADDRESSES");
        qputenv("VELMO_ICE_ADDRESSES", " 127.0.0.1, ,::1,");
        QCOMPARE(GstWebRtc::iceAddresses(), (QStringList{"127.0.0.1", "::1"}));
        qunsetenv("VELMO_ICE_ADDRESSES");
        QVERIFY(GstWebRtc::iceAddresses().isEmpty());
        qputenv("VELMO_ICE_ADDRESSES", old);
    }

    void mlineMidMapping() {
        const QByteArray sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                               "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\n"
                               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio1\r\n"
                               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
        GstWebRTCSessionDescription *d = GstWebRtc::parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        QVERIFY(d);
        QCOMPARE(GstWebRtc::midOf(d->sdp, 0), QString("video0"));
        QCOMPARE(GstWebRtc::midOf(d->sdp, 1), QString("audio1"));
        QCOMPARE(GstWebRtc::midOf(d->sdp, 2), QString()); // no a=mid
        QCOMPARE(GstWebRtc::midOf(d->sdp, 7), QString());
        QCOMPARE(GstWebRtc::mlineOf(d->sdp, "audio1"), std::optional<guint>(1));
        QVERIFY(!GstWebRtc::mlineOf(d->sdp, "application2"));
        QVERIFY(!GstWebRtc::mlineOf(d->sdp, QString()));
        QVERIFY(GstWebRtc::sdpText(d).contains("a=mid:video0"));
        gst_webrtc_session_description_free(d);
        QVERIFY(!GstWebRtc::parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, "not sdp at all"));
        QVERIFY(!GstWebRtc::parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, QByteArray()));
    }
};

QTEST_GUILESS_MAIN(TestSessionIce)
#include "tst_session_ice.moc"
