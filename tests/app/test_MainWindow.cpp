// The main window on real profile files in a temporary per-user folder: the
// list, the profile commands, dropped files, the opening messages and the
// module check against the simulated module over loopback TCP.
#include "app_test_util.h"
#include "test_MainWindow_support.h"

#include "AfDataDispatcher.h"
#include "u_CommFactory.h"
#include "u_DeskApp.h"
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_RalvoAgreg.h"
#include "u_RalvoDevice.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "u_TesselStack.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "ufrmRPanelBase.h"
#include "ufrmTlac.h"
#include "uiTesselStack.h"

#include <QAction>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Returns the item texts in list order, so comparisons also check the window's sorting.
QStringList Captions(const QListWidget* list) {
    QStringList r;
    for (int i = 0; i < list->count(); ++i)
        r << list->item(i)->text();
    return r;
}

// Returns the first item whose text matches exactly, or nullptr when none does.
QListWidgetItem* Find(const QListWidget* list, const QString& caption) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == caption) return list->item(i);
    return nullptr;
}

// folders is declared before window, so the window is destroyed first, while the temporary profile
// folders still exist.
struct MainWindowFixture : ::testing::Test {
    TempUserFolders folders;
    std::unique_ptr<TfRalvoBMain> window;

    // The window is shown because the tests below check visibility changes and send events to it.
    void Open() {
        window = std::make_unique<TfRalvoBMain>();
        window->show();
    }
    // The message OpenSpec raises, or "" when it opened.
    QString OpenMessage(const QString& spec) {
        try {
            window->OpenSpec(spec, 254);
            return {};
        } catch (const ERalvoError& e) {
            return e.Message();
        }
    }
};

TEST_F(MainWindowFixture, ListsOnlyProfilesAndKeepsTheSelection) {
    // Two good profiles are written, one with an empty Name, whose caption falls back to the file
    // name without its extension.
    WriteBytes(folders.Favourites("Kotelna.rdk"), ProfileBytes("CONN:provider=TCP;port=1", "Kotelna"));
    WriteBytes(folders.Favourites("Bez jména.rdk"), ProfileBytes("ETH:ip=192.0.2.7", ""));
    // Four bad files: no header, a ConnDef line ending in a NUL and a control byte, a header with
    // no ConnDef, and a Name of 2 << 20 = 2,097,152 bytes. The explicit length 29 keeps the two
    // bytes after the NUL, where the plain C-string constructor would stop.
    const QByteArray garbage[] = {"garbage", QByteArray("[RalvoDesk]\r\nConnDef=CONN:a\0\x01", 29),
                                  "[RalvoDesk]\r\nName=No ConnDef\r\n",
                                  "[RalvoDesk]\r\nConnDef=CONN:a=1\r\nName=" + QByteArray(2 << 20, 'n')};
    for (int i = 0; i < 4; ++i)
        WriteBytes(folders.Favourites(QStringLiteral("bad%1.rdk").arg(i)), garbage[i]);
    // The content is valid, but without the .rdk extension the file is not listed.
    WriteBytes(folders.Favourites("note.txt"), ProfileBytes("CONN:a=1", "Not a profile file name"));
    Open();
    EXPECT_EQ(Captions(window->lvProfiles), QStringList({"Bez jména", "Kotelna"}));
    for (int i = 0; i < 4; ++i) // skipped, and left as they were
        EXPECT_EQ(ReadBytes(folders.Favourites(QStringLiteral("bad%1.rdk").arg(i))), garbage[i]) << i;
    QListWidgetItem* k = Find(window->lvProfiles, "Kotelna");
    ASSERT_TRUE(k);
    // The item carries its ConnDef and its full file path under the window's own roles.
    EXPECT_EQ(k->data(TfRalvoBMain::roleConnDef).toString(), QStringLiteral("CONN:provider=TCP;port=1"));
    EXPECT_EQ(k->data(TfRalvoBMain::roleFileName).toString(), folders.Favourites("Kotelna.rdk"));

    // Commands that need a profile follow the selection.
    window->lvProfiles->clearSelection();
    // With no selection the commands that act on a profile are off, while connecting another Ralvo
    // stays on.
    EXPECT_FALSE(window->Odstranit1->isEnabled());
    EXPECT_FALSE(window->Ulozitkopii1->isEnabled());
    EXPECT_TRUE(window->Pripojitjine1->isEnabled());
    window->lvProfiles->setCurrentItem(k);
    EXPECT_TRUE(window->Pripojit1->isEnabled());
    EXPECT_TRUE(window->Vlastnosti1->isEnabled());

    // A rebuild keeps the selected caption selected.
    WriteBytes(folders.Favourites("A.rdk"), ProfileBytes("CONN:a=1", "A"));
    // ListProfiles rebuilds the list from the folder. The new "A" sorts first, and Kotelna, chosen
    // before, is still the one selected item.
    window->ListProfiles();
    EXPECT_EQ(Captions(window->lvProfiles), QStringList({"A", "Bez jména", "Kotelna"}));
    ASSERT_EQ(window->lvProfiles->selectedItems().size(), 1);
    EXPECT_EQ(window->lvProfiles->selectedItems().first()->text(), QStringLiteral("Kotelna"));
}

TEST_F(MainWindowFixture, RenameCopyAndDeleteWorkOnTheFiles) {
    WriteBytes(folders.Favourites("Lab 1.rdk"), ProfileBytes("CONN:provider=TCP;port=1", "Lab 1"));
    WriteBytes(folders.Favourites("Other.rdk"), ProfileBytes("CONN:provider=TCP;port=2", "Other"));
    Open();

    // Editing a caption renames the profile.
    QListWidgetItem* lab = Find(window->lvProfiles, "Lab 1");
    ASSERT_TRUE(lab);
    window->lvProfiles->setCurrentItem(lab);
    // setText stands for the user's edit. "/" cannot be part of a file name, so the file becomes
    // "Lab-2.rdk" while the Name keeps "Lab/2".
    lab->setText("Lab/2");
    // The rename is polled for up to 3 s rather than checked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(folders.Favourites("Lab-2.rdk")); }, 3000));
    EXPECT_FALSE(QFile::exists(folders.Favourites("Lab 1.rdk")));
    EXPECT_TRUE(ReadBytes(folders.Favourites("Lab-2.rdk")).contains("Name=Lab/2\r\n"));
    EXPECT_EQ(Captions(window->lvProfiles), QStringList({"Lab/2", "Other"}));
    // The renamed item is still the current one.
    EXPECT_EQ(window->lvProfiles->currentItem()->text(), QStringLiteral("Lab/2"));

    // A name taken by another profile: the message, and nothing changes.
    {
        // BoxAnswerer answers the message box raised by the duplicate name and records its text.
        BoxAnswerer ok;
        const QByteArray before = ReadBytes(folders.Favourites("Lab-2.rdk"));
        // "Other" is taken, so the file's bytes and the captions come back unchanged and the edit
        // is undone.
        Find(window->lvProfiles, "Lab/2")->setText("Other");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ok.texts.isEmpty(); }, 3000));
        EXPECT_EQ(ok.texts.first(), QStringLiteral("Profil s tímto jménem již existuje (Other)"));
        EXPECT_EQ(ReadBytes(folders.Favourites("Lab-2.rdk")), before);
        EXPECT_EQ(Captions(window->lvProfiles), QStringList({"Lab/2", "Other"}));
    }

    // "Vlastnosti" shows the profile's name, description, file and ConnDef.
    {
        BoxAnswerer props;
        QStringList shown;
        // inspect runs on the properties dialog before it is answered, collecting the text of
        // every line edit.
        props.inspect = [&](QWidget* w) {
            for (auto* edit : w->findChildren<QLineEdit*>())
                shown << edit->text();
        };
        window->lvProfiles->setCurrentItem(Find(window->lvProfiles, "Other"));
        window->Vlastnosti1->trigger();
        EXPECT_EQ(props.captions, QStringList({"Podrobnosti profilu Ralva"}));
        EXPECT_TRUE(shown.contains("CONN:provider=TCP;port=2"));
        EXPECT_TRUE(shown.contains(folders.Favourites("Other.rdk")));
    }

    // "Uložit kopii ..." to another folder.
    window->lvProfiles->setCurrentItem(Find(window->lvProfiles, "Other"));
    // The target folder is made first, outside the favourites.
    const QString copy = folders.dir.filePath("elsewhere/copy.rdk");
    QDir().mkpath(QFileInfo(copy).absolutePath());
    ASSERT_TRUE(window->CopySelectedTo(copy));
    EXPECT_EQ(ReadBytes(copy), ReadBytes(folders.Favourites("Other.rdk")));
    EXPECT_FALSE(window->CopySelectedTo(folders.Favourites("Other.rdk"))); // onto itself: nothing

    // Delete asks first; No keeps the file, Yes (also from the Delete key) removes it.
    {
        // DeleteSelected asks before removing anything; answered No, the file stays.
        BoxAnswerer no(QMessageBox::No);
        window->DeleteSelected();
        ASSERT_EQ(no.texts, QStringList({"Odstranit připojení Other?"}));
        EXPECT_TRUE(QFile::exists(folders.Favourites("Other.rdk")));
    }
    {
        BoxAnswerer yes(QMessageBox::Yes);
        // The key reaches the list only when it has focus; Delete there goes through the same
        // question.
        window->lvProfiles->setFocus();
        QTest::keyClick(window->lvProfiles, Qt::Key_Delete);
        EXPECT_EQ(yes.texts.size(), 1);
        EXPECT_FALSE(QFile::exists(folders.Favourites("Other.rdk")));
        EXPECT_EQ(Captions(window->lvProfiles), QStringList({"Lab/2"}));
    }
}

TEST_F(MainWindowFixture, DroppedProfilesAreCopiedIntoTheFavourites) {
    WriteBytes(folders.Favourites("Same.rdk"), ProfileBytes("CONN:provider=TCP;port=1", "Old"));
    const QString outside = folders.dir.filePath("outside/");
    WriteBytes(outside + "New.RDK", ProfileBytes("CONN:provider=TCP;port=5", "New"));
    WriteBytes(outside + "Same.rdk", ProfileBytes("CONN:provider=TCP;port=6", "Replacement"));
    WriteBytes(outside + "Junk.rdk", "\x01\x02 not a profile");
    WriteBytes(outside + "readme.txt", "text");
    Open();

    // Sends a drag enter, which must be accepted, and then the drop itself, with the given files
    // as local URLs, the same order of events a real drag produces.
    auto drop = [&](const QStringList& files) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& f : files)
            urls << QUrl::fromLocalFile(f);
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent ev(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &ev);
    };
    {
        // An existing profile is kept on No; a file that is not a profile is refused.
        BoxAnswerer no(QMessageBox::No);
        // Five files give two boxes: the question about Same.rdk and the refusal of Junk.rdk.
        // New.RDK is copied with its upper-case extension, readme.txt is ignored without a word,
        // and dropping a favourite onto its own folder asks nothing.
        drop({outside + "New.RDK", outside + "Same.rdk", outside + "Junk.rdk", outside + "readme.txt",
              folders.Favourites("Same.rdk")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return no.texts.size() == 2; }, 3000));
        EXPECT_EQ(no.texts[0], QStringLiteral("Profil Same již existuje. Chcete ho nahradit?"));
        EXPECT_TRUE(no.texts[1].contains("Junk.rdk"));
        EXPECT_EQ(ReadBytes(folders.Favourites("New.RDK")), ReadBytes(outside + "New.RDK"));
        EXPECT_TRUE(ReadBytes(folders.Favourites("Same.rdk")).contains("Name=Old"));
        EXPECT_FALSE(QFile::exists(folders.Favourites("Junk.rdk")));
        EXPECT_FALSE(QFile::exists(folders.Favourites("readme.txt")));
        // The caption "Old" shows that the existing Same.rdk was kept.
        EXPECT_EQ(Captions(window->lvProfiles), QStringList({"New", "Old"}));
    }
    {
        BoxAnswerer yes(QMessageBox::Yes);
        // Answered Yes, the dropped Same.rdk replaces the favourite byte for byte, and its Name
        // "Replacement" appears in the list.
        drop({outside + "Same.rdk"});
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Find(window->lvProfiles, "Replacement") != nullptr; }, 3000));
        EXPECT_EQ(ReadBytes(folders.Favourites("Same.rdk")), ReadBytes(outside + "Same.rdk"));
    }
}

// File names that begin with ".": such profiles are listed, and no way of
// naming a profile makes one.
TEST_F(MainWindowFixture, HiddenFileNamesAreListedAndNeverMade) {
    WriteBytes(folders.Favourites(".Sklep.rdk"), ProfileBytes("CONN:provider=TCP;port=1", "Sklep"));
    WriteBytes(folders.Favourites(".Bez jména.rdk"), ProfileBytes("CONN:provider=TCP;port=2", ""));
    WriteBytes(folders.Favourites("Lab.rdk"), ProfileBytes("CONN:provider=TCP;port=3", "Lab"));
    const QString outside = folders.dir.filePath("outside/.Půda.rdk");
    WriteBytes(outside, ProfileBytes("CONN:provider=TCP;port=4", "Půda"));
    // Captions are compared sorted, so the checks do not depend on where the window places names
    // that begin with ".".
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    Open();
    // ".Bez jména" comes from the file name because its Name is empty, while ".Sklep.rdk" shows
    // its Name, "Sklep".
    EXPECT_EQ(sorted(Captions(window->lvProfiles)), QStringList({".Bez jména", "Lab", "Sklep"}));

    // Renamed to a name that begins with ".": the name stays, the file is visible.
    Find(window->lvProfiles, "Lab")->setText(".Dílna");
    // The leading "." of the file name becomes "_", while the Name keeps ".Dílna".
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(folders.Favourites("_Dílna.rdk")); }, 3000));
    EXPECT_TRUE(ReadBytes(folders.Favourites("_Dílna.rdk")).contains("Name=.Dílna\r\n"));
    EXPECT_EQ(sorted(Captions(window->lvProfiles)), QStringList({".Bez jména", ".Dílna", "Sklep"}));

    // A dropped file keeps its name, without the leading dot.
    EXPECT_TRUE(window->ImportProfiles({outside}));
    // ImportProfiles, called directly, copies ".Půda.rdk" in as "_Půda.rdk", byte for byte.
    EXPECT_EQ(ReadBytes(folders.Favourites("_Půda.rdk")), ReadBytes(outside));
    // QDir::Hidden is needed to list dot files at all. Only the two written ones remain, so
    // neither the rename nor the import made a new one.
    EXPECT_EQ(sorted(QDir(folders.Favourites()).entryList(QDir::Files | QDir::Hidden)),
              QStringList({".Bez jména.rdk", ".Sklep.rdk", "_Dílna.rdk", "_Půda.rdk"}));
    EXPECT_EQ(sorted(Captions(window->lvProfiles)), QStringList({".Bez jména", ".Dílna", "Půda", "Sklep"}));
}

TEST_F(MainWindowFixture, BadSpecificationsGiveTheirMessages) {
    WriteBytes(folders.Favourites("bad.rdk"), "[RalvoDesk]\r\nConnDef=nonsense\r\n");
    const QByteArray badBefore = ReadBytes(folders.Favourites("bad.rdk"));
    // 300 bytes of 0xff make content that is not a profile at all.
    WriteBytes(folders.Favourites("garbage.rdk"), QByteArray(300, '\xff'));
    // A port nobody listens on.
    const int closedPort = [] {
        // Binding to port 0 lets the system choose a free loopback port, and closing the socket
        // without listening leaves no one on it.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return int(ntohs(a.sin_port));
    }();
    Open();
    // Registered so that CONN: specifications with provider=TCP can be built; those cases then
    // fail on absent or unreachable parameters.
    RegisterTransportProviders();
    // The cases cover unknown prefixes, transport failures on CONN:, and malformed ETH: addresses.
    // The OPEN: cases use an empty name, an absent file, a file that is not a profile and one
    // whose ConnDef is unknown, and each gives the plain unknown-specification message.
    const struct {
        QString spec;
        QString message; // the start of it
    } cases[] = {
        {"abc", "Neznámá specifikace."},
        {"", "Neznámá specifikace."},
        {"XYZ:abc", "Neznámá specifikace Ralva."},
        {"CONN:", "Nelze vytvořit komunikační rozhraní."},
        {"CONN:provider=TCP;host=127.0.0.1",
         "Nelze vytvořit komunikační rozhraní.\r\nPORT was not specified."},
        {QStringLiteral("CONN:provider=TCP;host=127.0.0.1;port=%1").arg(closedPort),
         "Nelze otevřít komunikaci se zařízením."},
        {"ETH:bindip=10.0.0.1", "Neznámá specifikace ethernetového Ralva"},
        {"ETH:mac=00-20-4a", "Špatný formát MAC adresy"},
        {"ETH:ip=10.0.0.300", "Špatný formát IP adresy"},
        {"OPEN:", "Neznámá specifikace."},
        {"OPEN:" + folders.Favourites("missing.rdk"), "Neznámá specifikace."},
        {"OPEN:" + folders.Favourites("garbage.rdk"), "Neznámá specifikace."},
        {"OPEN:" + folders.Favourites("bad.rdk"), "Neznámá specifikace."},
    };
    for (const auto& c : cases) {
        // After every failure CurrentSpec stays empty, so no half-opened connection is remembered.
        const QString m = OpenMessage(c.spec);
        EXPECT_TRUE(m.startsWith(c.message)) << c.spec.toStdString() << " -> " << m.toStdString();
        EXPECT_TRUE(window->CurrentSpec().isEmpty()) << c.spec.toStdString();
    }
    // A failed open changes no file and no entry.
    EXPECT_EQ(ReadBytes(folders.Favourites("bad.rdk")), badBefore);
    EXPECT_EQ(ReadBytes(folders.Favourites("garbage.rdk")), QByteArray(300, '\xff'));
    EXPECT_EQ(Captions(window->lvProfiles), QStringList({"bad"})); // its ConnDef is not empty

    // On the command line the error is shown with the specification in the caption.
    BoxAnswerer ok;
    // HandleCommandLine shows the message itself, with the specification after the program name in
    // the caption. It returns false and does not mark the window as started with a specification.
    EXPECT_FALSE(window->HandleCommandLine("XYZ:abc"));
    ASSERT_EQ(ok.texts, QStringList({"Neznámá specifikace Ralva."}));
    EXPECT_EQ(ok.captions, QStringList({"Ralvo Desk - XYZ:abc"}));
    EXPECT_FALSE(window->StartedWithSpec());
}

// A peer on loopback TCP that answers every request frame with `reply`.
class FramePeer {
public:
    // Listens on a system-chosen loopback port with a backlog of 4 and serves from its own thread.
    // The thread is started last, so port_ and listen_ are set before Run reads them.
    explicit FramePeer(std::function<QByteArray(const TTesselFormat97&)> reply) : reply_(std::move(reply)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Sets stop_ and joins, which waits at most about one 50 ms poll. Run closes its client, and
    // the listening socket is closed here only after the join.
    ~FramePeer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int Port() const { return port_; }

private:
    // Polls one descriptor at a time: the listener until a client connects, then that client only.
    // A read of zero, or an error, closes the client and goes back to accepting.
    void Run() {
        int client = -1;
        QByteArray buffer;
        // Bounded: the test ends it, and it never outlives 30 s.
        for (int round = 0; round < 600 && !stop_; ++round) {
            // 50 ms per poll times 600 rounds gives the 30 s bound.
            pollfd p{client >= 0 ? client : listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (client < 0) {
                client = accept(listen_, nullptr, nullptr);
                continue;
            }
            char buf[512];
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) {
                close(client);
                client = -1;
                continue;
            }
            buffer.append(buf, n);
            // Bytes pile up in buffer across reads. Frames are taken out until ExtractFrame yields
            // none, each one is answered through reply_, and an empty answer writes nothing.
            for (QByteArray frame = ExtractFrame(buffer, true); !frame.isEmpty();
                 frame = ExtractFrame(buffer, true)) {
                const QByteArray answer = reply_(ParseFrame(frame));
                // A failed write leaves the rest of this batch unanswered.
                if (!answer.isEmpty() && write(client, answer.constData(), size_t(answer.size())) < 0) break;
            }
        }
        if (client >= 0) close(client);
    }
    std::function<QByteArray(const TTesselFormat97&)> reply_;
    int listen_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test thread while Run reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(MainWindowFixture, CheckDeviceDecidesWhatIsARalvo) {
    RegisterTransportProviders();
    // A short answer timeout keeps the silent cases from waiting as long as the default.
    g_DefaultAnswerTimeout = 300;
    // Builds a TCP interface to the port and turns the outcome into text: "ok" for true, "false"
    // for false, or the ERalvoError message. The interface is closed afterwards in every case.
    auto check = [](int port, uint8_t address) -> QString {
        ICommunicationInterfacePtr intf;
        EXPECT_TRUE(
            CreateCommInterface(QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(port), intf));
        QString result;
        try {
            result =
                TfRalvoBMain::CheckDevice(intf, address) ? QStringLiteral("ok") : QStringLiteral("false");
            // The transport stays open for the device window.
            EXPECT_TRUE(intf->GetActive());
        } catch (const ERalvoError& e) {
            result = e.Message();
        }
        if (intf->GetActive()) intf->Close();
        return result;
    };
    const struct {
        const char* what;
        std::function<void(TSimOptions&)> options;
        bool silent;
        uint8_t address;
        QString result;
    } simCases[] = {
        {"a Ralvo", [](TSimOptions&) {}, false, 49, "ok"},
        {"the universal address", [](TSimOptions&) {}, false, 254, "ok"},
        {"an old module", [](TSimOptions& o) { o.legacy = true; }, false, 49, "ok"},
        {"another device", [](TSimOptions& o) { o.typeText = "TERMO 2; v0100.01.01; f97"; }, false, 49,
         "Zařízení nebylo rozpoznáno jako Ralvo."},
        {"silence", [](TSimOptions&) {}, true, 49, "Zařízení neodpovídá."},
        {"another address", [](TSimOptions&) {}, false, 12, "Zařízení neodpovídá."},
    };
    // Each case starts its own simulated module and server. Addresses 49 and 254 are recognised,
    // 12 gets no answer, and a module whose type text names another device is refused with its own
    // message.
    for (const auto& c : simCases) {
        TSimOptions o;
        c.options(o);
        TSimModule sim(o);
        sim.SetSilent(c.silent);
        TSimTcpServer server(sim, TSimEndpoint{});
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(check(server.Endpoint().port, c.address), c.result) << c.what;
    }

    // A module that answers with an acknowledge code is let through; a broken answer is not.
    FramePeer refuses([](const TTesselFormat97& r) { return BuildFrame(r.address, r.signature, 2, {}); });
    // Every request is answered with code 2 and no data, which CheckDevice still accepts.
    EXPECT_EQ(check(refuses.Port(), 49), QStringLiteral("ok"));
    FramePeer broken([](const TTesselFormat97& r) {
        // A frame that checks out but is too short to hold an acknowledge code.
        QByteArray f = BuildFrame(r.address, r.signature, 0, {});
        // Byte 6 is cut out, byte 3 is set to 4, and byte 6 is rewritten as the checksum of the
        // first six bytes, so the shortened frame still passes its checksum.
        f.remove(6, 1);
        f[3] = char(4);
        f[6] = char(Checksum(f.constData(), 6));
        return f;
    });
    EXPECT_EQ(check(broken.Port(), 49), QStringLiteral("Chyba v komunikaci (neznámý protokol)"));
}

TEST_F(MainWindowFixture, GlobalMenuSetsTheLinkSwitches) {
    Open();
    const struct {
        const char* input;
        int expected;
    } cases[] = {{"250", 250}, {" 1500 ", 1500}, {"abc", 1500}, {"0", 1500}, {"-5", 1500}, {"0x10", 1500}};
    // Entries are trimmed, so " 1500 " is taken. "abc", "0", "-5" and "0x10" are refused, and each
    // leaves the 1500 set by the case before.
    for (const auto& c : cases) {
        // BoxAnswerer answers the input dialog with the case's text; its captions and texts show
        // exactly one Timeout dialog per trigger.
        BoxAnswerer answer(QMessageBox::Ok, c.input);
        window->NastavitTimeout1->trigger();
        ASSERT_EQ(answer.captions, QStringList({"Timeout"})) << c.input;
        EXPECT_EQ(answer.texts, QStringList({"Nastavte Timeout pro odpověď zařízení (ms)."}));
        EXPECT_EQ(g_DefaultAnswerTimeout.load(), c.expected) << c.input;
    }
    {
        // A null answer cancels, leaving the 1500 from the last case.
        BoxAnswerer cancel(QMessageBox::Ok, nullptr);
        window->NastavitTimeout2->trigger();
        EXPECT_EQ(g_DefaultAnswerTimeout.load(), 1500);
    }
    // These two menu actions switch the traffic log and the full timeout on.
    window->Zaslatdotesselterminlu1->trigger();
    EXPECT_TRUE(g_TrafficLog.load());
    window->ekatceltimeoutnaodpov2->trigger();
    EXPECT_TRUE(g_FullTimeout.load());
    // The popup's check marks follow the switches when it opens.
    g_FullTimeout = false;
    // g_FullTimeout is changed behind the menu's back. aboutToShow brings the popup's check marks
    // up to date: ekatceltimeoutnaodpov1 goes off and Zaslatdotesselterminlu1 stays on.
    emit window->pmGlobal->aboutToShow();
    EXPECT_FALSE(window->ekatceltimeoutnaodpov1->isChecked());
    EXPECT_TRUE(window->Zaslatdotesselterminlu1->isChecked());
}

TEST_F(MainWindowFixture, ConnectWithoutAProfileAndLeavingTheDeviceWindow) {
    Open();
    {
        // Nothing selected: the new-connection dialog opens (and is closed here).
        BoxAnswerer ok;
        // With no item selected, ConnectSelected opens the new-connection dialog, which
        // BoxAnswerer closes; no message box appears.
        window->ConnectSelected();
        EXPECT_EQ(ok.captions, QStringList{QStringLiteral("Připojit Ralvo")});
        EXPECT_TRUE(ok.texts.isEmpty());
    }
    // Back from the device window: the main window shows again unless the program is ending.
    QSignalSpy ended(window.get(), &TfRalvoBMain::ProgramEnded);
    // DeviceWindowShown hides the main window and sets Closing. SetClosing(false) then stands for
    // a device window left without ending the program, so DeviceWindowClosed shows the list again
    // and clears the specification.
    window->SetCurrentSpec("CONN:provider=TCP;port=1");
    window->DeviceWindowShown();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->Closing());
    window->SetClosing(false);
    window->DeviceWindowClosed();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->CurrentSpec().isEmpty());
    EXPECT_EQ(ended.count(), 0);

    // This time Closing is left as DeviceWindowShown set it, so ProgramEnded follows; it is polled
    // for up to 3 s.
    window->DeviceWindowShown();
    window->DeviceWindowClosed(); // closing flag set by the device window's showing
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 3000));
}

TEST_F(MainWindowFixture, OpeningAProfileLoadsTheModuleInTheDeviceWindow) {
    RegisterTransportProviders();
    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    // RAddr=31h is read as hexadecimal, giving the module address 0x31 = 49 that is checked below.
    const QByteArray connDef =
        "CONN:provider=TCP;host=127.0.0.1;port=" + QByteArray::number(server.Endpoint().port) + ";RAddr=31h";
    WriteBytes(folders.Favourites("Sim.rdk"), ProfileBytes(connDef, "Simulátor"));
    Open();
    QSignalSpy ended(window.get(), &TfRalvoBMain::ProgramEnded);
    window->lvProfiles->setCurrentRow(0);
    window->ConnectSelected();

    TfRalvoB* device = DeviceWindow();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isVisible());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->CurrentSpec(), QString::fromUtf8(connDef));
    EXPECT_EQ(device->Profile().FileName, folders.Favourites("Sim.rdk"));
    EXPECT_EQ(device->Profile().Name, QStringLiteral("Simulátor"));
    // A CONN: profile gets Kind 2 here; the ETH: case of the save-as test gets 1.
    EXPECT_EQ(device->Profile().Kind, 2);
    EXPECT_EQ(device->ModuleAddress(), 49);
    ASSERT_EQ(device->PanelList().InputCount(), 8);
    ASSERT_EQ(device->PanelList().OutputCount(), 8);
    // The window polls the module by itself.
    sim.SetInput(3, true);
    // The simulator's input 3 appears at PanelList index 2 once the window's own polling has read
    // it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return device->PanelList().Input(2)->State() == 1; }, 5000));

    // "Připojit jiné Ralvo (toto zavřít)": back to the list, the link released.
    device->ConnectOtherClick();
    // ConnectOtherClick closes the device window and releases the link, which the server sees as
    // its client count dropping to 0; the program keeps running.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->CurrentSpec().isEmpty());
    EXPECT_FALSE(DeviceWindow());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClientCount() == 0; }, 5000));
    EXPECT_EQ(ended.count(), 0);

    // Opened again and ended from the device window: the program ends.
    emit window->lvProfiles->itemActivated(window->lvProfiles->item(0));
    // itemActivated opens the first profile again, as activating the item in the list would.
    ASSERT_TRUE(DeviceWindow());
    DeviceWindow()->QuitClick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 3000));
    // Posted deferred deletes run here, so the device window is gone before the fixture and the
    // simulator are torn down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MainWindowFixture, CommandLineOpensTheDeviceWindowDirectly) {
    RegisterTransportProviders();
    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    // The window is made but never shown: a program started with a specification goes straight to
    // the device window.
    window = std::make_unique<TfRalvoBMain>();
    QSignalSpy ended(window.get(), &TfRalvoBMain::ProgramEnded);
    const QString spec =
        QStringLiteral("CONN:provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port);
    ASSERT_TRUE(window->HandleCommandLine(spec));
    EXPECT_TRUE(window->StartedWithSpec());
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(DeviceWindow());
    EXPECT_EQ(DeviceWindow()->ModuleAddress(), 254); // no RAddr: the universal address
    // A profile without a file: it can be saved.
    EXPECT_EQ(DeviceWindow()->Profile().Kind, 2);
    EXPECT_TRUE(DeviceWindow()->Profile().FileName.isEmpty());
    EXPECT_TRUE(DeviceWindow()->cmdSave->isVisible());
    // Closing the device window ends a program started this way.
    DeviceWindow()->close();
    // Closing the device window of a program started this way emits ProgramEnded, and the main
    // window is never shown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 3000));
    EXPECT_FALSE(window->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// "CONN:" and "ETH:" on the command line: the device window's "Uložit jako ..."
// asks for a name and saves the connection as a new favourite.
TEST_F(MainWindowFixture, ACommandLineConnectionIsSavedAsANewProfile) {
    RegisterTransportProviders();
    g_DefaultAnswerTimeout = 300;
    TSimModule sim;
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    TSimModule ethModule;
    // An Ethernet module simulator, whose config endpoint port the ETH: specification names.
    TSimEthModule eth(ethModule, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    const QString tcpPort = QString::number(server.Endpoint().port);
    const QString configPort = QString::number(eth.ConfigEndpoint().port);
    const struct {
        QString spec;
        int kind;
        QString name, file, connDef;
    } cases[] = {
        {"CONN:provider=TCP;host=127.0.0.1;port=" + tcpPort, 2, "Kotelna", "Kotelna.rdk",
         "CONN:provider=TCP;Host=127.0.0.1;Port=" + tcpPort},
        {"ETH:IP=127.0.0.1;port=" + configPort, 1, ".Sklep", "_Sklep.rdk",
         "ETH:ip=127.0.0.1;port=" + configPort},
    };
    // The stored ConnDef is rewritten: Host and Port are capitalised for CONN:, and IP becomes ip
    // for ETH:. The name ".Sklep" gets the file "_Sklep.rdk", as in
    // HiddenFileNamesAreListedAndNeverMade.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.toStdString());
        // Each case gets a new main window, started from the command line.
        window = std::make_unique<TfRalvoBMain>();
        ASSERT_TRUE(window->HandleCommandLine(c.spec));
        // A QPointer reads null if the device window is deleted elsewhere before the explicit
        // delete below.
        QPointer<TfRalvoB> device = DeviceWindow();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->Profile().Kind, c.kind);
        EXPECT_TRUE(device->cmdSave->isVisible());
        QString proposed;
        // Answers the name dialog: records the proposed name, selects all of it and types the
        // case's name over it.
        TModalScript script({[&](QWidget* m) {
            auto* dlg = qobject_cast<QInputDialog*>(m);
            ASSERT_TRUE(dlg);
            EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Uložit profil"));
            auto* edit = dlg->findChild<QLineEdit*>();
            ASSERT_TRUE(edit);
            proposed = edit->text();
            edit->selectAll();
            TypeText(edit, c.name);
            QTest::keyClick(edit, Qt::Key_Return);
        }});
        device->mSaveAs->trigger();
        EXPECT_FALSE(proposed.isEmpty());
        QString connDef, name, description;
        // LoadProfile reads back what was saved. The window's FileName is then compared as a
        // canonical path, so two spellings of the same file still match.
        ASSERT_TRUE(LoadProfile(folders.Favourites(c.file), connDef, name, description));
        EXPECT_EQ(connDef, c.connDef);
        EXPECT_EQ(name, c.name);
        // The window now holds the profile: its changes can be saved into it.
        EXPECT_EQ(QFileInfo(device->Profile().FileName).canonicalFilePath(),
                  QFileInfo(folders.Favourites(c.file)).canonicalFilePath());
        // The save menu is popped up before mSaveChanges is read, and hidden again afterwards.
        device->pmSave->popup(QPoint());
        EXPECT_TRUE(device->mSaveChanges->isEnabled());
        device->pmSave->hide();
        device->close();
        // The device window is deleted and the main window reset before the next case opens its
        // own.
        delete device.data();
        window.reset();
    }
    // Put back to DefaultConfigPort after the ETH: case, which named another config port, so later
    // tests start from the default.
    SetEthConfigPort(DefaultConfigPort);
}

TEST_F(MainWindowFixture, WorkerErrorsAndSignatureOverloadReachTheUser) {
    // The hooks are installed first, so errors reported from other threads reach BoxAnswerer as
    // message boxes.
    InstallDeskErrorHooks();
    RegisterTransportProviders();
    BoxAnswerer ok;
    // The serial engine's worker threads report through the dispatcher.
    std::thread([] { AfSafeSync().ReportError("Read error - /dev/ttyUSB0 "); }).join();
    // The reporting thread is joined at once, but the box is polled for rather than expected
    // immediately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ok.texts.contains("Read error - /dev/ttyUSB0 "); }, 3000));

    // 257 requests left unanswered: the last one waits for a signature to expire.
    TSimModule sim;
    // With a silent simulator nothing answers, so every request keeps its signature.
    sim.SetSilent(true);
    TSimTcpServer server(sim, TSimEndpoint{});
    ASSERT_TRUE(server.Start());
    ICommunicationInterfacePtr intf;
    ASSERT_TRUE(CreateCommInterface(
        QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server.Endpoint().port), intf));
    ASSERT_TRUE(intf->Open());
    const auto stack = New<TTesselStack>();
    const auto ralvo = New<TRalvo>(49);
    stack->SetCommInterface(intf);
    stack->AddDevice(ITesselStackDevicePtr(ralvo.get()));
    TTesselFormat97 answer;
    for (int i = 0; i < 257; ++i)
        ralvo->Request(0xF3, {}, {}, false, 300, answer);
    // Shown only once the request has left the signature table.
    EXPECT_FALSE(ok.texts.contains("SIG stack overload"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ok.texts.contains("SIG stack overload"); }, 3000));
    // Everything is unhooked in turn: the device from the stack, the stack from the device, the
    // interface from the stack, and then the interface is closed, all before the locals are
    // destroyed.
    stack->RemoveDevice(ITesselStackDevicePtr(ralvo.get()));
    ralvo->SetStack(nullptr);
    stack->SetCommInterface(nullptr);
    intf->Close();
}

// Each case gives the arguments and the expected action, specification, screenshot file and quit
// delay. An existing file becomes "OPEN:" plus its path, "open" or "OPEN" before a name makes a
// relative name absolute, and other text is kept. Only the first such argument counts, and
// --screenshot implies quitting after 3000 ms.
TEST(DeskCommandLine, Forms) {
    QTemporaryDir dir;
    const QString file = dir.filePath("p.rdk");
    WriteBytes(file, ProfileBytes("CONN:a=1", "P"));
    const struct {
        QStringList args;
        TDeskCommandLine::TAction action;
        QString spec;
        QString screenshot;
        int quitAfter;
    } cases[] = {
        {{}, TDeskCommandLine::Run, "", "", -1},
        {{"CONN:provider=TCP;port=1"}, TDeskCommandLine::Run, "CONN:provider=TCP;port=1", "", -1},
        {{"open", file}, TDeskCommandLine::Run, "OPEN:" + file, "", -1},
        {{"OPEN", "rel.rdk"},
         TDeskCommandLine::Run,
         "OPEN:" + QDir::current().absoluteFilePath("rel.rdk"),
         "",
         -1},
        {{"open"}, TDeskCommandLine::Run, "open", "", -1},
        {{file}, TDeskCommandLine::Run, "OPEN:" + file, "", -1},
        {{dir.path()}, TDeskCommandLine::Run, dir.path(), "", -1}, // a folder is not a profile file
        {{"abc", "more"}, TDeskCommandLine::Run, "abc", "", -1},
        {{"--help"}, TDeskCommandLine::Help, "", "", -1},
        {{"CONN:a=1", "-h"}, TDeskCommandLine::Help, "", "", -1},
        {{"--version"}, TDeskCommandLine::Version, "", "", -1},
        {{"--screenshot", "s.png", file}, TDeskCommandLine::Run, "OPEN:" + file, "s.png", 3000},
        {{"--quit-after", "500"}, TDeskCommandLine::Run, "", "", 500},
        {{"--quit-after", "x"}, TDeskCommandLine::Error, "", "", -1},
        {{"--screenshot"}, TDeskCommandLine::Error, "", "", -1},
        {{"--bogus"}, TDeskCommandLine::Error, "", "", -1},
        // Qt's own options belong to QApplication, not to the specification.
        {{"-platform", "offscreen", file}, TDeskCommandLine::Run, "OPEN:" + file, "", -1},
        {{"-style", "fusion", "-reverse", "CONN:a=1"}, TDeskCommandLine::Run, "CONN:a=1", "", -1},
    };
    for (const auto& c : cases) {
        const TDeskCommandLine r = ParseDeskCommandLine(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.action, c.action) << what;
        if (c.action == TDeskCommandLine::Error) {
            EXPECT_FALSE(r.error.isEmpty()) << what;
            continue;
        }
        // Error cases check only that a message is given, and Help and Version carry no
        // specification to compare.
        if (c.action != TDeskCommandLine::Run) continue;
        EXPECT_EQ(r.spec, c.spec) << what;
        EXPECT_EQ(r.screenshot, c.screenshot) << what;
        EXPECT_EQ(r.quitAfterMs, c.quitAfter) << what;
    }
}

} // namespace
