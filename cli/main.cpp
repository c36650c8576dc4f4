// korvalen-cli: the working table of Korvalen from scripts and scheduled jobs.

#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "common/Cancel.h"
#include "common/MessageBox.h"

#include <csignal>
#include <cstdio>
#include <QCoreApplication>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <utility>

using korvalen::cli::Invocation;
using korvalen::cli::Output;

namespace {

const char* const HelpText = R"(Использование: korvalen-cli КОМАНДА [АРГУМЕНТЫ] [ПАРАМЕТРЫ]

Работает с той же таблицей, что и окно Korvalen: читает Settings.ini и Settings.udl
и передаёт файлы через папку temp. Они лежат в папке программы, а если писать в неё
нельзя (программа установлена в систему), — в папке пользователя
$XDG_CONFIG_HOME/korvalen (обычно ~/.config/korvalen), где temp создаётся сам.
Параметр --config указывает другую папку. Какая папка в ходу, говорит --version.

Ход передачи показывается в stderr, когда это терминал. Ctrl+C отменяет:
текущая запись остаётся прежней, промежуточная копия удаляется, выводится
итог сделанного.

Запись называют значением её поля фильтра, как в окне (если значение есть у
нескольких записей, берётся первая в порядке списка), или её ключом (--record).
Ключ — первичный ключ таблицы; у таблицы без него — то, чем запись опознаётся:
rowid в SQLite, ctid и версия строки xmin в PostgreSQL (ключ меняется при каждом
изменении записи), у представления — значения всех полей, кроме BLOB. Значения
ключа из нескольких полей разделены запятой; %, запятая и управляющие символы
в значении записаны как %XX, пустое значение (NULL) — как %.

Команды:
  list [--with-file | --without-file]
      По строке на запись в порядке списка окна: значение фильтра, имя файла,
      размер содержимого в байтах (по данным сервера), вид содержимого
      (zlib, raw, empty или none — содержимого нет) и ключ записи.
  upload ЗНАЧЕНИЕ ФАЙЛ [--compress | --no-compress]
  upload --record КЛЮЧ ФАЙЛ [--compress | --no-compress]
      Загружает файл в запись, как окно; сжимать ли, решает настройка, если
      не указан параметр.
  download ЗНАЧЕНИЕ [КУДА] [--force]
  download --record КЛЮЧ [КУДА] [--force]
      Выгружает файл записи, как окно. КУДА — файл или папка (тогда файл
      получает сохранённое имя); без КУДА — сохранённое имя в текущей папке.
      Существующий файл заменяется только с --force.
  import ПАПКА [--map ФАЙЛ] [--stop-on-error] [--compress | --no-compress]
      Загружает каждый файл папки в запись, значение фильтра которой равно
      имени файла без последнего расширения (101.dwg -> 101), или как указано
      в --map (строки «значение<TAB>путь», пути от ПАПКИ). Файлы без
      подходящей записи и значения, которые есть у нескольких записей,
      перечисляются и пропускаются. Каждый файл — своя транзакция; ошибка
      в одном файле не останавливает остальные без --stop-on-error.
  export ПАПКА [--with-file] [--force]
      Выгружает каждый сохранённый файл в ПАПКА/<значение>/<имя файла>;
      если значение есть у нескольких записей — в ПАПКА/<значение>/<ключ>/<имя
      файла>. В именах папок символы % / \ : * ? " < > | и управляющие
      заменяются на %XX (байты UTF-8), «.» и «..» — на %2E и %2E%2E, пустой
      текст — на %. С --with-file перечисляются только записи с файлом.
  verify
      Читает каждое содержимое один раз и сообщает о записях, где содержимое
      похоже на сжатое, но не является одним полным потоком zlib, где есть имя
      файла без содержимого или содержимое без имени файла.

Общие параметры:
  --config ПАПКА  папка с Settings.ini, Settings.udl и temp вместо папки
                  программы или пользователя; temp в ней не создаётся
  --json          по объекту JSON в строке на запись; последняя строка —
                  всегда итоговый объект (exitCode, message), также при
                  ошибке в командной строке или настройках
  --wait СЕКУНДЫ  сколько ждать, пока другая передача занимает папку temp
                  или промежуточный файл с тем же именем (по умолчанию 600;
                  0 — не ждать); что ждёт, программа пишет в stderr
  --help          эта справка
  --version       версия программы и папка её файлов

Коды завершения:
  0  всё выполнено
  1  часть записей не обработана или выполнение отменено (verify: есть записи
     с ошибками)
  2  ошибка в командной строке или настройках
  3  ничего не подошло
)";

// A day: a longer wait is a typing error rather than a plan.
constexpr uint MaxWaitSeconds = 86400;

struct CommandShape
{
    int minArgs;
    int maxArgs;
    QStringList flags;  // options without a value
    QStringList valued; // options that take one
};

// The options that take a value as the next argument (or after "=").
bool TakesValue(const QString& option)
{
    return option == QLatin1String("--config") || option == QLatin1String("--map") ||
           option == QLatin1String("--record") || option == QLatin1String("--wait");
}

// Whether --json is among the options: known before the command line is checked, so that a
// usage error also ends with the summary a script reads.
bool WantsJson(const QStringList& args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--json"))
            return true;
        if (TakesValue(arg))
            ++i;
    }
    return false;
}

extern "C" void OnInterrupt(int)
{
    korvalen::RequestCancel();
}

void InstallInterruptHandler()
{
    struct sigaction action
    {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // System calls go on after the handler; a second Ctrl+C ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVALEN_VERSION));

    static const QHash<QString, CommandShape> shapes{
        {QStringLiteral("list"),
         {0, 0, {QStringLiteral("--with-file"), QStringLiteral("--without-file")}, {}}},
        {QStringLiteral("upload"),
         {2,
          2,
          {QStringLiteral("--compress"), QStringLiteral("--no-compress")},
          {QStringLiteral("--record")}}},
        {QStringLiteral("download"),
         {1, 2, {QStringLiteral("--force")}, {QStringLiteral("--record")}}},
        {QStringLiteral("import"),
         {1,
          1,
          {QStringLiteral("--stop-on-error"), QStringLiteral("--compress"),
           QStringLiteral("--no-compress")},
          {QStringLiteral("--map")}}},
        {QStringLiteral("export"),
         {1, 1, {QStringLiteral("--with-file"), QStringLiteral("--force")}, {}}},
        {QStringLiteral("verify"), {0, 0, {}, {}}},
    };

    Invocation inv;
    QHash<QString, QString> options;
    bool optionsEnded = false;
    bool showVersion = false;
    bool showHelp = false;
    const QStringList args = QCoreApplication::arguments().mid(1);
    const Output out(WantsJson(args));
    const auto usageError = [&](const QString& text) {
        out.fail(inv.command, korvalen::cli::UsageError, text,
                 QStringLiteral("Подробнее: korvalen-cli --help"));
        return int(korvalen::cli::UsageError);
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        if (optionsEnded || !arg.startsWith(QLatin1String("--")) || arg == QLatin1String("-")) {
            if (inv.command.isEmpty())
                inv.command = arg;
            else
                inv.arguments << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString value;
        bool hasValue = false;
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            hasValue = true;
        }
        if (arg == QLatin1String("--help")) {
            showHelp = true;
            break;
        }
        if (arg == QLatin1String("--version")) {
            // Answered once --config is known: it says which folder a command would use.
            showVersion = true;
            continue;
        }
        const bool takesValue = TakesValue(arg);
        if (takesValue && !hasValue) {
            if (i + 1 >= args.size())
                return usageError(QStringLiteral("Параметру %1 нужно значение").arg(arg));
            value = args[++i];
            hasValue = true;
        } else if (!takesValue && hasValue) {
            return usageError(QStringLiteral("Параметр %1 не принимает значения").arg(arg));
        }
        if (options.contains(arg))
            return usageError(QStringLiteral("Параметр %1 указан дважды").arg(arg));
        options.insert(arg, value);
    }

    if (showHelp) {
        std::fputs(HelpText, stdout);
        std::fflush(stdout);
        out.summary({}, QJsonObject{{QStringLiteral("command"), QStringLiteral("help")},
                                    {QStringLiteral("exitCode"), korvalen::cli::AllDone}});
        return korvalen::cli::AllDone;
    }
    if (showVersion) {
        const auto folder = korvalen::cli::FilesFolderOf(options.value(QStringLiteral("--config")));
        const QString where = korvalen::FilesFolderText(folder);
        if (out.json())
            out.summary({}, QJsonObject{{QStringLiteral("command"), QStringLiteral("version")},
                                        {QStringLiteral("version"), KORVALEN_VERSION},
                                        {QStringLiteral("folder"), folder.path},
                                        {QStringLiteral("exitCode"), korvalen::cli::AllDone}});
        else
            std::printf("korvalen-cli %s\n%s\n", KORVALEN_VERSION, where.toUtf8().constData());
        return korvalen::cli::AllDone;
    }
    if (inv.command.isEmpty())
        return usageError(QStringLiteral("Не указана команда"));
    const auto shape = shapes.constFind(inv.command);
    if (shape == shapes.constEnd()) {
        const QString unknown = std::exchange(inv.command, QString());
        return usageError(QStringLiteral("Неизвестная команда «%1»").arg(unknown));
    }
    for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
        const QString& name = it.key();
        if (name == QLatin1String("--config") || name == QLatin1String("--json") ||
            name == QLatin1String("--wait"))
            continue;
        if (!shape->flags.contains(name) && !shape->valued.contains(name))
            return usageError(
                QStringLiteral("Команда %1 не знает параметра %2").arg(inv.command, name));
    }
    // --record names the record in place of the value argument.
    const int byKey = options.contains(QStringLiteral("--record")) ? 1 : 0;
    if (inv.arguments.size() < shape->minArgs - byKey ||
        inv.arguments.size() > shape->maxArgs - byKey)
        return usageError(QStringLiteral("Неверное число аргументов команды %1").arg(inv.command));
    if (options.contains(QStringLiteral("--compress")) &&
        options.contains(QStringLiteral("--no-compress")))
        return usageError(QStringLiteral("Параметры --compress и --no-compress исключают друг "
                                         "друга"));
    if (options.contains(QStringLiteral("--with-file")) &&
        options.contains(QStringLiteral("--without-file")))
        return usageError(QStringLiteral("Параметры --with-file и --without-file исключают друг "
                                         "друга"));
    if (options.contains(QStringLiteral("--config")) &&
        options.value(QStringLiteral("--config")).isEmpty())
        return usageError(QStringLiteral("Параметру --config нужна папка"));
    if (options.contains(QStringLiteral("--wait"))) {
        bool ok = false;
        const uint seconds = options.value(QStringLiteral("--wait")).toUInt(&ok);
        if (!ok || seconds > MaxWaitSeconds)
            return usageError(
                QStringLiteral("Параметру --wait нужно число секунд от 0 до %1, а не «%2»")
                    .arg(MaxWaitSeconds)
                    .arg(options.value(QStringLiteral("--wait"))));
        inv.waitSeconds = int(seconds);
    }
    if (options.contains(QStringLiteral("--record")))
        inv.record = options.value(QStringLiteral("--record"));

    inv.json = options.contains(QStringLiteral("--json"));
    inv.configFolder = options.value(QStringLiteral("--config"));
    inv.withFile = options.contains(QStringLiteral("--with-file"));
    inv.withoutFile = options.contains(QStringLiteral("--without-file"));
    if (options.contains(QStringLiteral("--compress")))
        inv.compress = true;
    if (options.contains(QStringLiteral("--no-compress")))
        inv.compress = false;
    inv.force = options.contains(QStringLiteral("--force"));
    inv.mapFile = options.value(QStringLiteral("--map"));
    inv.stopOnError = options.contains(QStringLiteral("--stop-on-error"));

    InstallInterruptHandler();
    return korvalen::cli::Run(inv, out);
}
