// korvalen-cli: the working table of Korvalen from scripts and scheduled jobs.

#include "cli/CliCommands.h"
#include "common/Cancel.h"
#include "common/MessageBox.h"

#include <csignal>
#include <cstdio>
#include <QCoreApplication>
#include <QHash>
#include <QStringList>

using korvalen::cli::Invocation;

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

Команды:
  list [--with-file | --without-file]
      По строке на запись в порядке списка окна: значение фильтра, имя файла,
      размер содержимого в байтах (по данным сервера) и вид содержимого:
      zlib, raw, empty или none (содержимого нет).
  upload ЗНАЧЕНИЕ ФАЙЛ [--compress | --no-compress]
      Загружает файл в запись с этим значением фильтра, как окно; сжимать ли,
      решает настройка, если не указан параметр.
  download ЗНАЧЕНИЕ [КУДА] [--force]
      Выгружает файл записи, как окно. КУДА — файл или папка (тогда файл
      получает сохранённое имя); без КУДА — сохранённое имя в текущей папке.
      Существующий файл заменяется только с --force.
  import ПАПКА [--map ФАЙЛ] [--stop-on-error] [--compress | --no-compress]
      Загружает каждый файл папки в запись, значение фильтра которой равно
      имени файла без последнего расширения (1000-1050.xlsx -> 1000-1050),
      или как указано в --map (строки «значение<TAB>путь», пути от ПАПКИ).
      Файлы без подходящей записи и значения, которые есть у нескольких
      записей, перечисляются и пропускаются. Каждый файл — своя транзакция;
      ошибка в одном файле не останавливает остальные без --stop-on-error.
  export ПАПКА [--with-file] [--force]
      Выгружает каждый сохранённый файл в ПАПКА/<значение>/<имя файла>.
      В имени папки символы % / \ : * ? " < > | и управляющие заменяются на
      %XX (байты UTF-8), «.» и «..» — на %2E и %2E%2E, пустое значение — на %.
      С --with-file перечисляются только записи с файлом.
  verify
      Читает каждое содержимое один раз и сообщает о записях, где содержимое
      похоже на сжатое, но не является одним полным потоком zlib, где есть имя
      файла без содержимого или содержимое без имени файла.

Общие параметры:
  --config ПАПКА  папка с Settings.ini, Settings.udl и temp вместо папки
                  программы или пользователя; temp в ней не создаётся
  --json          по объекту JSON в строке на запись и итоговый объект
  --help          эта справка
  --version       версия программы и папка её файлов

Коды завершения:
  0  всё выполнено
  1  часть записей не обработана или выполнение отменено (verify: есть записи
     с ошибками)
  2  ошибка в командной строке или настройках
  3  ничего не подошло
)";

struct CommandShape
{
    int minArgs;
    int maxArgs;
    QStringList flags;  // options without a value
    QStringList valued; // options that take one
};

int UsageError(const QString& text)
{
    std::fprintf(stderr, "korvalen-cli: %s\nПодробнее: korvalen-cli --help\n",
                 korvalen::MessageText(text).toUtf8().constData());
    return korvalen::cli::UsageError;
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
         {2, 2, {QStringLiteral("--compress"), QStringLiteral("--no-compress")}, {}}},
        {QStringLiteral("download"), {1, 2, {QStringLiteral("--force")}, {}}},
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
    const QStringList args = QCoreApplication::arguments().mid(1);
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
            std::fputs(HelpText, stdout);
            return korvalen::cli::AllDone;
        }
        if (arg == QLatin1String("--version")) {
            // Answered once --config is known: it says which folder a command would use.
            showVersion = true;
            continue;
        }
        const bool takesValue = arg == QLatin1String("--config") || arg == QLatin1String("--map");
        if (takesValue && !hasValue) {
            if (i + 1 >= args.size())
                return UsageError(QStringLiteral("параметру %1 нужно значение").arg(arg));
            value = args[++i];
            hasValue = true;
        } else if (!takesValue && hasValue) {
            return UsageError(QStringLiteral("параметр %1 не принимает значения").arg(arg));
        }
        if (options.contains(arg))
            return UsageError(QStringLiteral("параметр %1 указан дважды").arg(arg));
        options.insert(arg, value);
    }

    if (showVersion) {
        const auto folder = korvalen::cli::FilesFolderOf(options.value(QStringLiteral("--config")));
        std::printf("korvalen-cli %s\n%s\n", KORVALEN_VERSION,
                    korvalen::FilesFolderText(folder).toUtf8().constData());
        return korvalen::cli::AllDone;
    }
    if (inv.command.isEmpty())
        return UsageError(QStringLiteral("не указана команда"));
    const auto shape = shapes.constFind(inv.command);
    if (shape == shapes.constEnd())
        return UsageError(QStringLiteral("неизвестная команда «%1»").arg(inv.command));
    for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
        const QString& name = it.key();
        if (name == QLatin1String("--config") || name == QLatin1String("--json"))
            continue;
        if (!shape->flags.contains(name) && !shape->valued.contains(name))
            return UsageError(
                QStringLiteral("команда %1 не знает параметра %2").arg(inv.command, name));
    }
    if (inv.arguments.size() < shape->minArgs || inv.arguments.size() > shape->maxArgs)
        return UsageError(QStringLiteral("неверное число аргументов команды %1").arg(inv.command));
    if (options.contains(QStringLiteral("--compress")) &&
        options.contains(QStringLiteral("--no-compress")))
        return UsageError(QStringLiteral("--compress и --no-compress исключают друг друга"));
    if (options.contains(QStringLiteral("--with-file")) &&
        options.contains(QStringLiteral("--without-file")))
        return UsageError(QStringLiteral("--with-file и --without-file исключают друг друга"));
    if (options.contains(QStringLiteral("--config")) &&
        options.value(QStringLiteral("--config")).isEmpty())
        return UsageError(QStringLiteral("параметру --config нужна папка"));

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
    return korvalen::cli::Run(inv);
}
