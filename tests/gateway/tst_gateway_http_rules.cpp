// The HTTP server's rules that need no socket: the JSON it writes and reads, the token file
// and its table, the listen rule, and what admit() and finish() decide about a request.

#include "http/dispatch.h"
#include "http/json.h"
#include "http/listen_address.h"
#include "http/tokens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

using namespace gateway::http;

// Qt Test runs the private slots one by one, and a slot whose name has a twin ending in _data runs
// once for each row that twin adds. The twins hold the cases and the slots the checks, joined by
// column names that QFETCH looks up at run time. Expected refusals are written into the same
// tables as a marker, such as -1, an empty value or status 0. The class has no fields, so the
// tests that need files, tables or a router build their own, and the order of the slots does not
// matter.
class TestHttpRules : public QObject
{
    Q_OBJECT

private slots:
    void jsonStrings_data();
    void jsonStrings();
    void jsonValues();
    void jsonObjectsKeepTheirOrder();
    void jsonInput_data();
    void jsonInput();

    void tokenTable_data();
    void tokenTable();
    void tokenLookup();
    void bearer_data();
    void bearer();
    void tokenFileCreated();
    void tokenFileRead();
    void tokenFileReloadKeepsTableOnError();

    void listenAddress_data();
    void listenAddress();
    void listenRule_data();
    void listenRule();

    void targets_data();
    void targets();
    void admission_data();
    void admission();
    void contentTypes_data();
    void contentTypes();
};

// ---- JSON ------------------------------------------------------------------------------------

void TestHttpRules::jsonStrings_data()
{
    // The type given to addColumn must be exactly the type streamed into the rows and fetched by
    // QFETCH; a mismatch stops the test at run time, not at compile time.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("plain") << u"abc"_s << QByteArray(R"("abc")");
    QTest::newRow("empty") << QString() << QByteArray(R"("")");
    // QString(QChar(0)) holds one code unit, unlike the empty string in the row above, so the
    // writer has to go by length and not stop at a NUL.
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray(R"("\u0000")");
    // A surrogate without its partner has no UTF-8 form, so it can only be written as an escape,
    // here with lower-case hex digits.
    QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) << QByteArray(R"("\ud800")");
    QTest::newRow("lone low surrogate")
        << (u"a"_s + QChar(0xDFFF)) << QByteArray(R"("a\udfff")");
    // The right two halves in the wrong order are no pair: each is escaped by itself and the order
    // stays.
    QTest::newRow("pair reversed")
        << (QString(QChar(0xDC00)) + QChar(0xD800)) << QByteArray(R"("\udc00\ud800")");
    // With the high surrogate last there is no next code unit to look at, so the search for a
    // partner must stop at the end of the text.
    QTest::newRow("high surrogate at the end")
        << (u"x"_s + QChar(0xDBFF)) << QByteArray(R"("x\udbff")");
    // The four bytes decode to the units D83D DE00; a proper pair goes out as raw UTF-8, not as
    // two escapes.
    QTest::newRow("pair as UTF-8")
        << QString::fromUtf8("\xF0\x9F\x98\x80") << QByteArray("\"\xF0\x9F\x98\x80\"");
    QTest::newRow("quote and backslash") << u"\"\\"_s << QByteArray(R"("\"\\")");
    QTest::newRow("short escapes") << u"\b\f\n\r\t"_s << QByteArray(R"("\b\f\n\r\t")");
    // 0x0b has no short escape in JSON, so it takes the long form although its neighbours 0x0a and
    // 0x0c do not.
    QTest::newRow("other controls")
        << u"\x01\x1f\x0b"_s << QByteArray(R"("\u0001\u001f\u000b")");
    // JSON demands escapes only for the quote, the backslash and what lies below 0x20. DEL, the
    // line separators, the byte order mark and U+FFFF therefore go out as plain UTF-8.
    QTest::newRow("carried as they are")
        << u"/<>\x7f\u00e9\u4f60\u2028\u2029\ufeff\uffff"_s
        << QByteArray(
               "\"/<>\x7f\xc3\xa9\xe4\xbd\xa0\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xef\xbf\xbf\"");
}

void TestHttpRules::jsonStrings()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);

    // The expected bytes include the surrounding quotes, which quoted() adds itself.
    QCOMPARE(json::quoted(text), json);
    // Qt's reader gives the very code units back, lone surrogates included.
    const QJsonDocument back = QJsonDocument::fromJson("[" + json + "]");
    QCOMPARE(back.array().at(0).toString(), text);
    // Qt 6.4's writer escapes strings alike; this program writes its own for the order of
    // fields, and this keeps the two from drifting apart.
    QCOMPARE(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact), "[" + json + "]");
}

void TestHttpRules::jsonValues()
{
    QCOMPARE(json::encode(QJsonValue(17)), QByteArray("17"));
    // This is 2^53 + 1, the first whole number a double cannot hold: a detour through double would
    // print 9007199254740992.
    QCOMPARE(json::encode(QJsonValue(qint64(9007199254740993LL))), QByteArray("9007199254740993"));
    QCOMPARE(json::encode(QJsonValue(0.5)), QByteArray("0.5"));
    QCOMPARE(json::encode(QJsonValue(1e300)), QByteArray("1e+300"));
    QCOMPARE(json::encode(QJsonValue(true)), QByteArray("true"));
    QCOMPARE(json::encode(QJsonValue()), QByteArray("null"));
    QCOMPARE(json::encode(QJsonArray{1, "a", QJsonValue()}), QByteArray(R"([1,"a",null])"));
    // QJsonObject sorts its keys, so "a" comes out first although "b" was given first.
    // json::Object, tested next, keeps the order of the calls instead.
    QCOMPARE(json::encode(QJsonObject{{"b", 1}, {"a", QJsonObject{{"c", "d"}}}}),
             QByteArray(R"({"a":{"c":"d"},"b":1})"));
}

// Each add call returns something the next call can be chained to, and bytes() yields the finished
// text. The keys below are deliberately not in alphabetical order, so a sorting writer would fail.
void TestHttpRules::jsonObjectsKeepTheirOrder()
{
    // These bytes are already encoded JSON. They are handed to addRaw below, which puts them in as
    // they are; quoted as a string they would no longer be a nested object.
    const QByteArray inner = json::Object().add(u"queued", 1).bytes();
    const QByteArray object = json::Object()
                                  .add(u"id", qint64{17})
                                  .add(u"to", u"+8613800138000"_s)
                                  .add(u"text", QString(QChar(0)) + QChar(0xD800))
                                  .add(u"error", nullptr)
                                  .add(u"cut", false)
                                  .addRaw(u"queue", inner)
                                  .addValue(u"list", QJsonArray{1, 2})
                                  .bytes();
    QCOMPARE(object, QByteArray(R"({"id":17,"to":"+8613800138000","text":"\u0000\ud800",)"
                                R"("error":null,"cut":false,"queue":{"queued":1},"list":[1,2]})"));
    QCOMPARE(json::Object().bytes(), QByteArray("{}"));
    // The elements of array() are encoded JSON too: "2" comes out as the number 2, without quotes.
    QCOMPARE(json::array({inner, "2"}), "[" + inner + ",2]");
    QCOMPARE(json::array({}), QByteArray("[]"));
}

void TestHttpRules::jsonInput_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("problem"); // -1: an object

    // The enum values are kept as int so that one column can also carry -1 for success.
    const int notJson = int(json::ParseProblem::NotJson);
    const int notObject = int(json::ParseProblem::NotObject);
    QTest::newRow("object") << QByteArray(R"({"to":"1"})") << -1;
    QTest::newRow("blanks around") << QByteArray(" \n{}\t ") << -1;
    // The escape is plain ASCII in the body, so the body is valid UTF-8 and is accepted. The raw
    // bytes of the same surrogate are refused in a row further down.
    QTest::newRow("escaped lone surrogate") << QByteArray(R"({"t":"\ud800"})") << -1;
    QTest::newRow("empty") << QByteArray() << notJson;
    QTest::newRow("array") << QByteArray("[]") << notObject;
    // A bare number or string is reported as NotJson; of the rows here, only the array gives
    // NotObject.
    QTest::newRow("number") << QByteArray("1") << notJson;
    QTest::newRow("string") << QByteArray(R"("x")") << notJson;
    QTest::newRow("two objects") << QByteArray("{}{}") << notJson;
    QTest::newRow("cut short") << QByteArray(R"({"a":)") << notJson;
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xc3\x28\"}") << notJson;
    // ED A0 80 would decode to U+D800, and UTF-8 does not allow surrogates.
    QTest::newRow("UTF-8 surrogate") << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << notJson;
    QTest::newRow("single quotes") << QByteArray("{'a':1}") << notJson;
    QTest::newRow("comment") << QByteArray("{} // x") << notJson;
    // A hundred thousand open brackets must end in an ordinary parse error and not exhaust the
    // stack.
    QTest::newRow("deep") << QByteArray(100000, '[') << notJson;
    // Which one the client meant is not for the server to guess.
    const int twice = int(json::ParseProblem::DuplicateName);
    QTest::newRow("a field twice") << QByteArray(R"({"to":"1","to":"2"})") << twice;
    QTest::newRow("a field twice, one escaped") << QByteArray(R"({"to":"1","\u0074o":"2"})")
                                                << twice;
    QTest::newRow("a field twice, deeper")
        << QByteArray(R"({"alerts":[{"labels":{"a":"1","a":"1"}}]})") << twice;
    // A name has to be unique within its own object only: "to" occurs three times here, once in
    // each of three objects.
    QTest::newRow("one name in two objects")
        << QByteArray(R"({"a":{"to":"1"},"b":{"to":"2"},"to":"3"})") << -1;
    QTest::newRow("a name as a value") << QByteArray(R"({"to":"to","text":"to"})") << -1;
    // Anything that scans the body for names must skip strings properly. The value of "a" contains
    // quotes and braces that look like the start of a new object, and "c" is one backslash whose
    // closing quote must not be taken for an escaped one.
    QTest::newRow("quotes and braces in strings")
        << QByteArray(R"({"a":"\"},{\"a\":","b":["{","a"],"c":"\\"})") << -1;
}

void TestHttpRules::jsonInput()
{
    QFETCH(QByteArray, body);
    QFETCH(int, problem);

    // This starting value means nothing; it is compared only after parseObject has returned no
    // object.
    json::ParseProblem found{};
    const auto object = json::parseObject(body, &found);
    QCOMPARE(object.has_value(), problem < 0);
    if (!object)
        QCOMPARE(int(found), problem);
}

// ---- Tokens ----------------------------------------------------------------------------------

void TestHttpRules::tokenTable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("tokens"); // -1: refused
    QTest::addColumn<QString>("error");

    QTest::newRow("one") << QByteArray("abc send") << 1 << QString();
    // Blanks and tabs may surround both the words and the commas, so the four scopes still form
    // one list.
    QTest::newRow("every scope, blanks")
        << QByteArray("  abc \t send , read,admin,metrics  \n") << 1 << QString();
    // Two lines count, those of abc and ghi. A # also ends a line in the middle, a line of blanks
    // is skipped, and the \r of a Windows line ending is not taken as part of the scope.
    QTest::newRow("comments and blank lines")
        << QByteArray("# tokens\n\nabc send # the sender\n   \n#def read\nghi read\r\n") << 2
        << QString();
    // A text without tokens is a valid table of size 0, not an error.
    QTest::newRow("empty") << QByteArray() << 0 << QString();
    QTest::newRow("no scopes") << QByteArray("# x\nabc\n") << -1
                               << u"line 2: no scopes after the token"_s;
    QTest::newRow("unknown scope")
        << QByteArray("abc send,write") << -1
        << u"line 1: unknown scope \"write\" (send, read, admin, metrics)"_s;
    QTest::newRow("scope in capitals") << QByteArray("abc SEND") << -1
                                       << u"line 1: unknown scope \"SEND\" (send, "
                                                         "read, admin, metrics)"_s;
    // Between the two commas lies an empty name, which is reported like any unknown scope and not
    // skipped.
    QTest::newRow("empty scope") << QByteArray("abc send,,read") << -1
                                 << u"line 1: unknown scope \"\" (send, read, "
                                                   "admin, metrics)"_s;
    // The scopes of the two lines are not merged; the second line is refused and is the one named.
    QTest::newRow("the same token twice")
        << QByteArray("abc send\nabc read\n") << -1
        << u"line 2: the same token as an earlier line"_s;
    QTest::newRow("not ASCII") << QByteArray("ab\xc3\xa9 send") << -1
                               << u"line 1: the token holds a character that is "
                                                 "not printable ASCII"_s;
}

void TestHttpRules::tokenTable()
{
    QFETCH(QByteArray, text);
    QFETCH(int, tokens);
    QFETCH(QString, error);

    QString problem;
    // parse() accepts tokens as short as "abc". The minimum of 32 characters shows up only in the
    // errors of TokenFile::load(), so these tables can stay readable.
    const auto table = TokenTable::parse(text, &problem);
    QCOMPARE(table.has_value(), tokens >= 0);
    if (table)
        QCOMPARE(table->size(), tokens);
    // The comparison also covers the accepted rows, where the problem must still be empty.
    QCOMPARE(problem, error);
    QVERIFY(!problem.contains("abc")); // never the token
}

void TestHttpRules::tokenLookup()
{
    // The error pointer may be null when the caller does not want the reason.
    const auto table = TokenTable::parse("sender send\nreader read,metrics\nall send,read,"
                                         "admin,metrics\n",
                                         nullptr);
    QVERIFY(table);
    QCOMPARE(table->scopesOf("sender"), Scopes(Scope::Send));
    QCOMPARE(table->scopesOf("reader"), Scopes(Scope::Read) | Scope::Metrics);
    QCOMPARE(table->scopesOf("all"), EveryScope);
    // A lookup matches the whole token: one character less, one more or another case finds
    // nothing. The result is then nullopt, which differs from a known token with some scopes.
    QCOMPARE(table->scopesOf("sende"), std::nullopt);
    QCOMPARE(table->scopesOf("senderx"), std::nullopt);
    QCOMPARE(table->scopesOf(""), std::nullopt);
    QCOMPARE(table->scopesOf("SENDER"), std::nullopt);
    QCOMPARE(TokenTable().scopesOf("sender"), std::nullopt);
}

void TestHttpRules::bearer_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("token"); // empty: none

    QTest::newRow("plain") << QByteArray("Bearer abc") << QByteArray("abc");
    // The scheme is matched in any case, and blanks and tabs around the token are dropped. The
    // token here uses each punctuation mark the syntax permits, with the = signs at its end.
    QTest::newRow("any case, blanks")
        << QByteArray("  bearer \t abc-._~+/==  ") << QByteArray("abc-._~+/==");
    QTest::newRow("64 hex") << "Bearer " + QByteArray(64, 'f') << QByteArray(64, 'f');
    QTest::newRow("no blank") << QByteArray("Bearerabc") << QByteArray();
    QTest::newRow("scheme alone") << QByteArray("Bearer ") << QByteArray();
    QTest::newRow("other scheme") << QByteArray("Basic abc") << QByteArray();
    QTest::newRow("two words") << QByteArray("Bearer abc def") << QByteArray();
    // An = is allowed only as padding at the end, and the next row shows that padding alone is no
    // token.
    QTest::newRow("padding inside") << QByteArray("Bearer a=b") << QByteArray();
    QTest::newRow("only padding") << QByteArray("Bearer ==") << QByteArray();
    QTest::newRow("comma") << QByteArray("Bearer abc,") << QByteArray();
    QTest::newRow("quoted") << QByteArray("Bearer \"abc\"") << QByteArray();
}

void TestHttpRules::bearer()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, token);

    const auto found = bearerToken(authorization);
    QCOMPARE(found.value_or(QByteArray()), token);
    // Checked apart from the value, because value_or would let a present but empty token pass for
    // a missing one.
    QCOMPARE(found.has_value(), !token.isEmpty());
}

namespace {

// Tokens as long as the token file asks for.
const QByteArray Alpha = "alpha-0123456789abcdef0123456789abcdef";
// The 32 hex digits alone reach the minimum length; the word in front keeps the two tokens
// distinct.
const QByteArray Beta = "beta-0123456789abcdef0123456789abcdef";

} // namespace

// load() on a path that does not exist creates the file with one generated token holding every
// scope, and takes that token into its table in the same call.
void TestHttpRules::tokenFileCreated()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tokens");
    ::umask(0); // the mode must not depend on the umask
    TokenFile file(path);
    // The result is kept and checked only after the umask is set back: a failing QVERIFY returns
    // at once and would leave the whole process with umask 0.
    const bool loaded = file.load();
    ::umask(022);
    QVERIFY2(loaded, qPrintable(file.errorString()));

    struct stat status {
    };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // The mask drops the file type from st_mode and keeps all the permission bits, so an
    // unexpected setuid or sticky bit would fail here as well as access for group or others.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QFile text(path);
    QVERIFY(text.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = text.readAll().split('\n');
    // The filter works on a copy, because the full list of lines is needed again at the end to
    // show that the file did not change.
    QList<QByteArray> tokenLines = lines;
    tokenLines.removeIf([](const QByteArray &l) { return l.isEmpty() || l.startsWith('#'); });
    QCOMPARE(tokenLines.size(), 1);
    // Splitting at single blanks gives exactly two words only if the scope list is written without
    // blanks after its commas.
    const QList<QByteArray> words = tokenLines[0].split(' ');
    QCOMPARE(words.size(), 2);
    // The generated token is 64 lower-case hex digits, which stand for 32 bytes and are twice the
    // minimum length.
    QVERIFY2(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(words[0])).hasMatch(),
             words[0].constData());
    QCOMPARE(words[1], QByteArray("send,read,admin,metrics"));
    // The token read back from the file is looked up in the table of the object that wrote it,
    // which shows that no second load is needed.
    QCOMPARE(file.table().scopesOf(words[0]), EveryScope);
    // Nothing else was left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"tokens"});

    // Another one is another token; an existing file is read, never replaced.
    TokenFile other(dir.filePath("other"));
    QVERIFY(other.load());
    // The second file got a token of its own, so the first token is unknown to its table.
    QVERIFY(!other.table().scopesOf(words[0]));
    QVERIFY(TokenFile(path).load());
    // The first readAll left this handle at the end of the file; without going back, the second
    // one would return nothing.
    QVERIFY(text.seek(0));
    QCOMPARE(text.readAll().split('\n'), lines);
}

void TestHttpRules::tokenFileRead()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tokens");
    QFile text(path);
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("# the gateway's tokens\n\n" + Alpha + " send,read\n  " + Beta + " metrics # for Prometheus\n");
    text.close();
    TokenFile file(path);
    QVERIFY(file.load());
    QCOMPARE(file.table().size(), 2);
    QCOMPARE(file.table().scopesOf(Beta), Scopes(Scope::Metrics));

    // A short token is a guess away: the file is refused, naming its line.
    QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write(Alpha + " send\n# a short one\n" + Alpha.first(31) + " read\n");
    text.close();
    TokenFile shortToken(path);
    QVERIFY(!shortToken.load());
    QCOMPARE(shortToken.errorString(),
             u"the token file %1, line 3: the token is shorter than 32 characters"_s.arg(path));

    // load() creates the file but not the folders above it, so a mistyped path is reported and no
    // new tree appears.
    TokenFile missingFolder(dir.filePath("no/such/folder/tokens"));
    QVERIFY(!missingFolder.load());
    QVERIFY(missingFolder.errorString().startsWith("cannot create the token file"));
    // A path that exists but is a folder must fail as well.
    TokenFile folder(dir.path());
    QVERIFY(!folder.load());
}

// One TokenFile is loaded four times while the file under it changes: good, bad scope, short
// token, good. A failed load must leave the table of the last good one in force, or one typing
// error would shut out all clients.
void TestHttpRules::tokenFileReloadKeepsTableOnError()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tokens");
    QFile text(path);
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write(Alpha + " send\n");
    text.close();
    TokenFile file(path);
    QVERIFY(file.load());

    QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write(Alpha + " send\n" + Beta + " sned\n");
    text.close();
    QVERIFY(!file.load());
    QCOMPARE(file.errorString(),
             u"the token file %1, line 2: unknown scope \"sned\" (send, read, admin, "
                            "metrics)"_s
                 .arg(path));
    QCOMPARE(file.table().scopesOf(Alpha), Scopes(Scope::Send));
    // So is one short token: the old set is kept.
    QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write(Beta + " read\nb send\n");
    text.close();
    QVERIFY(!file.load());
    QCOMPARE(file.errorString(),
             u"the token file %1, line 2: the token is shorter than 32 characters"_s.arg(path));
    QCOMPARE(file.table().scopesOf(Alpha), Scopes(Scope::Send));

    QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write(Beta + " read\n");
    text.close();
    QVERIFY(file.load());
    // A good load replaces the table and does not add to it: taking a line out of the file revokes
    // its token.
    QCOMPARE(file.table().scopesOf(Alpha), std::nullopt);
    QCOMPARE(file.table().scopesOf(Beta), Scopes(Scope::Read));
}

// ---- Where to listen -------------------------------------------------------------------------

void TestHttpRules::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<int>("port");

    QTest::newRow("default") << "127.0.0.1:8037"
                             << "127.0.0.1" << 8037;
    // Port 0 is valid here; when binding, it lets the system choose a free port.
    QTest::newRow("any port") << "127.0.0.1:0"
                              << "127.0.0.1" << 0;
    QTest::newRow("all IPv4") << "0.0.0.0:80"
                              << "0.0.0.0" << 80;
    // The brackets separate the colons of the address from the one before the port.
    QTest::newRow("IPv6") << "[::1]:8037"
                          << "::1" << 8037;
    QTest::newRow("IPv6 any") << "[::]:65535"
                              << "::" << 65535;
    // Without brackets this text is itself a complete IPv6 address, so where the port begins
    // cannot be told.
    QTest::newRow("IPv6 without brackets") << "::1:8037"
                                           << "" << 0;
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:8037"
                                      << "" << 0;
    QTest::newRow("no port") << "127.0.0.1"
                             << "" << 0;
    QTest::newRow("empty port") << "127.0.0.1:"
                                << "" << 0;
    // 65535 is the largest 16-bit port. One more must be refused and not wrap round to 0, which
    // would mean any port.
    QTest::newRow("port too big") << "127.0.0.1:65536"
                                  << "" << 0;
    QTest::newRow("signed port") << "127.0.0.1:+80"
                                 << "" << 0;
    // Only literal addresses are taken; even this well-known name is not resolved.
    QTest::newRow("name") << "localhost:8037"
                          << "" << 0;
    QTest::newRow("no address") << ":8037"
                                << "" << 0;
    QTest::newRow("scope id") << "[fe80::1%eth0]:8037"
                              << "" << 0;
}

void TestHttpRules::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, port);

    const auto parsed = parseListenAddress(text);
    QCOMPARE(parsed.has_value(), !address.isEmpty());
    if (parsed) {
        // Compared as QHostAddress, so what counts is the address and not its spelling.
        QCOMPARE(parsed->address, QHostAddress(address));
        QCOMPARE(parsed->port, port);
        // toString() must give text that parses again, which for IPv6 means putting the brackets
        // back. The result is dereferenced without a check because a refusal here would itself be
        // the error.
        QCOMPARE(parseListenAddress(parsed->toString())->address, parsed->address);
    }
}

void TestHttpRules::listenRule_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("plainHttp");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("loopback") << "127.0.0.1:8037" << false << false << true;
    QTest::newRow("other loopback") << "127.0.0.9:8037" << false << false << true;
    QTest::newRow("IPv6 loopback") << "[::1]:8037" << false << false << true;
    QTest::newRow("mapped loopback") << "[::ffff:127.0.0.1]:8037" << false << false << true;
    // The wildcard address includes loopback but also every other interface, so it counts as open
    // to the network.
    QTest::newRow("everywhere") << "0.0.0.0:8037" << false << false << false;
    QTest::newRow("everywhere, IPv6") << "[::]:8037" << false << false << false;
    QTest::newRow("a LAN address") << "192.168.1.10:8037" << false << false << false;
    // Either flag is enough by itself: TLS here, the explicit wish for plain HTTP in the next row.
    QTest::newRow("with TLS") << "0.0.0.0:8037" << true << false << true;
    QTest::newRow("plain HTTP asked for") << "0.0.0.0:8037" << false << true << true;
}

void TestHttpRules::listenRule()
{
    QFETCH(QString, where);
    QFETCH(bool, tls);
    QFETCH(bool, plainHttp);
    QFETCH(bool, allowed);

    // An empty text means listening is allowed. The address is dereferenced unchecked, so each row
    // above has to be one that parseListenAddress accepts.
    const QString refusal = listenRefusal(*parseListenAddress(where), tls, plainHttp);
    QCOMPARE(refusal.isEmpty(), allowed);
    if (!allowed)
        QCOMPARE(refusal, u"--listen %1 is not a loopback address: it needs "
                                         "--tls-cert and --tls-key, or --plain-http to serve "
                                         "plain HTTP there"_s
                              .arg(where));
}

// ---- Requests --------------------------------------------------------------------------------

void TestHttpRules::targets_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QStringList>("segments"); // empty: refused
    QTest::addColumn<QString>("query");        // key=value;... decoded

    // The root path has one empty segment, not none. This keeps it apart from a refused target,
    // which the table marks with an empty list.
    QTest::newRow("root") << QByteArray("/") << QStringList{""} << QString();
    QTest::newRow("path") << QByteArray("/v1/messages/17") << QStringList{"v1", "messages", "17"}
                          << QString();
    // The path is split at its slashes before the escapes are decoded, so %2F ends up as a slash
    // inside one segment and does not start another.
    QTest::newRow("escapes") << QByteArray("/a%2Fb/%E4%BD%A0") << QStringList{"a/b", "你"}
                             << QString();
    QTest::newRow("plus stays in a path") << QByteArray("/a+b") << QStringList{"a+b"} << QString();
    // A key with nothing after its = is kept, with an empty value.
    QTest::newRow("query") << QByteArray("/m?state=queued,sent&after=5&limit=") << QStringList{"m"}
                           << "state=queued,sent;after=5;limit=";
    // In a query a plain + is a blank while %2B is a real plus, so "%2B86+1" becomes "+86 1". The
    // empty piece between the two & is dropped, and flag gets an empty value. The last pair is the
    // key "k=" with the value "v&", which the test joins to "k==v&".
    QTest::newRow("query escapes") << QByteArray("/m?to=%2B86+1&&flag&k%3D=v%26")
                                   << QStringList{"m"} << "to=+86 1;flag=;k==v&";
    QTest::newRow("not origin form") << QByteArray("http://x/") << QStringList() << QString();
    QTest::newRow("empty") << QByteArray() << QStringList() << QString();
    QTest::newRow("bad escape") << QByteArray("/a%2") << QStringList() << QString();
    QTest::newRow("bad escape in query") << QByteArray("/a?x=%zz") << QStringList() << QString();
    // The escape itself is well formed, but the byte FF does not occur in UTF-8.
    QTest::newRow("not UTF-8") << QByteArray("/%FF") << QStringList() << QString();
}

void TestHttpRules::targets()
{
    QFETCH(QByteArray, target);
    QFETCH(QStringList, segments);
    QFETCH(QString, query);

    const auto parsed = parseTarget(target);
    QCOMPARE(parsed.has_value(), !segments.isEmpty());
    if (!parsed)
        return;
    QCOMPARE(parsed->segments, segments);
    QStringList items;
    // The pairs are joined as they come, so the test also fixes their order: state, after, limit
    // as in the target, not sorted.
    for (const auto &[key, value] : parsed->query)
        items.append(key + '=' + value);
    QCOMPARE(items.join(';'), query);
}

namespace {

// The one-letter tokens work because parse() sets no minimum length. The options name the scope
// needed, then whether a JSON body is expected, then a body limit of the route's own. The handlers
// do nothing: the test stops at the decision whether a request would reach one.
Router routerForRules()
{
    Router router;
    router.setTokens(*TokenTable::parse("s send\nr read\n", nullptr));
    const auto none = [](const Request &, Responder) {};
    router.add("GET", "/healthz", {}, none);
    router.add("POST", "/v1/messages", {Scope::Send, true}, none);
    router.add("GET", "/v1/messages/{id}", {Scope::Read}, none);
    router.add("POST", "/v1/messages/{id}/retry", {Scope::Read}, none);
    router.add("POST", "/v1/alertmanager", {Scope::Send, true, 1024 * 1024}, none);
    return router;
}

} // namespace

void TestHttpRules::admission_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArrayList>("headers"); // "Name: value"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status"); // 0: to the handler
    // Tells whether the head announces a body. It is expected to be right for refused requests
    // too, since those bytes are still on their way.
    QTest::addColumn<bool>("bodyFollows");

    const QByteArray json = "Content-Type: application/json";
    const QByteArray send = "Authorization: Bearer s";
    const QByteArray read = "Authorization: Bearer r";
    const QByteArray length = "Content-Length: 2";
    QTest::newRow("handler") << QByteArray("POST") << QByteArray("/v1/messages")
                             << QByteArrayList{send, json, length} << QByteArray("{}") << 0 << true;
    QTest::newRow("parameters") << QByteArray("POST") << QByteArray("/v1/messages/5/retry")
                                << QByteArrayList{read} << QByteArray() << 0 << false;
    // An unknown path is answered with 404 even without a token.
    QTest::newRow("no such path") << QByteArray("GET") << QByteArray("/v2") << QByteArrayList{}
                                  << QByteArray() << 404 << false;
    QTest::newRow("wrong method") << QByteArray("GET") << QByteArray("/v1/messages")
                                  << QByteArrayList{send} << QByteArray() << 405 << false;
    // Methods are case-sensitive, so "get" is a wrong method on a path that exists.
    QTest::newRow("method in lower case") << QByteArray("get") << QByteArray("/healthz")
                                          << QByteArrayList{} << QByteArray() << 405 << false;
    QTest::newRow("no token") << QByteArray("GET") << QByteArray("/v1/messages/1")
                              << QByteArrayList{} << QByteArray() << 401 << false;
    // Both headers are the same and valid, but a repeated Authorization header counts as no usable
    // token; neither copy is picked.
    QTest::newRow("two tokens") << QByteArray("GET") << QByteArray("/v1/messages/1")
                                << QByteArrayList{read, read} << QByteArray() << 401 << false;
    // The token is known but holds only the read scope, hence 403 and not 401.
    QTest::newRow("lacks the scope")
        << QByteArray("POST") << QByteArray("/v1/messages") << QByteArrayList{read, json, length}
        << QByteArray("{}") << 403 << true;
    QTest::newRow("token in any header case")
        << QByteArray("GET") << QByteArray("/v1/messages/1")
        << QByteArrayList{"aUTHORIZATION: Bearer r"} << QByteArray() << 0 << false;
    // 16385 is 16 * 1024 + 1. The announced length alone is enough for the refusal, before a byte
    // of the body has been read.
    QTest::newRow("over 16 KiB announced")
        << QByteArray("POST") << QByteArray("/v1/messages")
        << QByteArrayList{send, json, "Content-Length: 16385"} << QByteArray() << 413 << true;
    // 1048576 is exactly the limit this route was given, and a length equal to the limit passes.
    // The body handed over is only two bytes long, as the length is judged from the head.
    QTest::newRow("1 MiB where it may be")
        << QByteArray("POST") << QByteArray("/v1/alertmanager")
        << QByteArrayList{send, json, "Content-Length: 1048576"} << QByteArray("{}") << 0 << true;
    QTest::newRow("not JSON typed") << QByteArray("POST") << QByteArray("/v1/messages")
                                    << QByteArrayList{send, "Content-Type: text/json", length}
                                    << QByteArray("{}") << 415 << true;
    // Two identical Content-Type headers are refused like a wrong one.
    QTest::newRow("two types") << QByteArray("POST") << QByteArray("/v1/messages")
                               << QByteArrayList{send, json, json, length} << QByteArray("{}")
                               << 415 << true;
    // The head is in order, so admit() lets this request through, and the 400 comes from finish()
    // once the body is there.
    QTest::newRow("not JSON") << QByteArray("POST") << QByteArray("/v1/messages")
                              << QByteArrayList{send, json, length} << QByteArray("{x") << 400
                              << true;
    QTest::newRow("not an object")
        << QByteArray("POST") << QByteArray("/v1/messages") << QByteArrayList{send, json, length}
        << QByteArray("[]") << 400 << true;
    // A length must be decimal digits. As it cannot be read, the request counts as one with a body
    // still to come.
    QTest::newRow("bad length") << QByteArray("POST") << QByteArray("/v1/messages")
                                << QByteArrayList{send, json, "Content-Length: 0x10"}
                                << QByteArray() << 400 << true;
    // A chunked body announces no length, so the head gives no size to refuse and the request goes
    // on.
    QTest::newRow("chunked") << QByteArray("POST") << QByteArray("/v1/messages")
                             << QByteArrayList{send, json, "Transfer-Encoding: chunked"}
                             << QByteArray("{}") << 0 << true;
    // The body text here is a mark and not a body: it tells admission() to leave out the Host
    // header that the other rows get.
    QTest::newRow("no Host") << QByteArray("GET") << QByteArray("/healthz") << QByteArrayList{}
                             << QByteArray("no host") << 400 << false;
}

void TestHttpRules::admission()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArrayList, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, bodyFollows);

    const Router router = routerForRules();
    RequestHead head;
    head.method = method;
    head.target = target;
    if (body != "no host")
        head.headers.add("Host", "x");
    else
        body.clear();
    for (const QByteArray &field : headers) {
        // Cut at the first colon, so a value may contain more of them; the blank after it is
        // trimmed away.
        const qsizetype colon = field.indexOf(':');
        head.headers.add(field.left(colon), field.mid(colon + 1).trimmed());
    }
    // The decision has two steps, as in a running server. admit() sees only the head and either
    // answers or names a route; the body is then filled in and finish() has the last word.
    Admission admission = admit(router, Limits{}, head);
    QCOMPARE(admission.bodyFollows, bodyFollows);
    std::optional<Response> answer = admission.answer;
    if (!answer) {
        QVERIFY(admission.route);
        admission.request.body = body;
        answer = finish(*admission.route, admission.request);
    }
    // No answer from either step means the request would go to its handler, which the table writes
    // as 0.
    QCOMPARE(answer ? answer->status : 0, status);
    if (answer) {
        // Looked up in lower case, while the headers below use mixed case: a name must be found in
        // any case.
        QCOMPARE(answer->headers.value("content-type"), QByteArray("application/json"));
        const QJsonObject error = QJsonDocument::fromJson(answer->body).object();
        QVERIFY(error.value("error").isString());
        // Checked in both directions: a 401 must carry WWW-Authenticate and a 405 must carry
        // Allow, and no other refusal may have them.
        QCOMPARE(answer->headers.value("WWW-Authenticate").has_value(), status == 401);
        QCOMPARE(answer->headers.value("Allow").has_value(), status == 405);
    } else if (target.endsWith("/retry")) {
        // The {id} in the route pattern captured the 5 from the path, and the request carries the
        // scopes of its token for the handler to use.
        QCOMPARE(admission.request.parameter("id"), u"5"_s);
        QCOMPARE(admission.request.scopes, Scopes(Scope::Read));
    } else if (admission.route->options.jsonBody && !body.isEmpty()) {
        // The rows that get here with a body all send {}, so the parsed object is empty. The raw
        // bytes must still be there beside it.
        QVERIFY(admission.request.json.isEmpty());
        QCOMPARE(admission.request.body, body);
    }
}

void TestHttpRules::contentTypes_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("json");

    QTest::newRow("plain") << QByteArray("application/json") << true;
    QTest::newRow("charset") << QByteArray("application/json; charset=utf-8") << true;
    QTest::newRow("any case, no blank") << QByteArray("APPLICATION/Json;Charset=UTF-8") << true;
    // The value of a parameter may be quoted and means the same as without quotes.
    QTest::newRow("quoted charset") << QByteArray("application/json; charset=\"utf-8\"") << true;
    QTest::newRow("other charset") << QByteArray("application/json; charset=utf-16") << false;
    // No parameter other than charset is accepted, even a harmless-looking one.
    QTest::newRow("other parameter") << QByteArray("application/json; v=1") << false;
    // Both values would be fine alone, but a repeated charset is refused.
    QTest::newRow("two parameters")
        << QByteArray("application/json; charset=utf-8; charset=utf-8") << false;
    // The type has to match as a whole; ending in +json is not enough.
    QTest::newRow("suffix type") << QByteArray("application/problem+json") << false;
    QTest::newRow("text") << QByteArray("text/plain") << false;
    // An empty type, such as a missing header would give, does not count as JSON.
    QTest::newRow("empty") << QByteArray() << false;
}

void TestHttpRules::contentTypes()
{
    QFETCH(QByteArray, type);
    QFETCH(bool, json);
    QCOMPARE(isJsonContentType(type), json);
}

// This main creates a QCoreApplication, so the tests run without a display. The .moc file has to
// be included after it because the class with Q_OBJECT is declared in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestHttpRules)
#include "tst_gateway_http_rules.moc"
