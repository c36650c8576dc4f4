// korvalen-cli: the working table of Korvalen from scripts and scheduled jobs.

#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "common/Cancel.h"
#include "common/MessageBox.h"

#include <csignal>
#include <cstdio>
#include <QCoreApplication>
#include <QJsonObject>
#include <QStringList>

using korvalen::cli::CommandLine;
using korvalen::cli::Output;

namespace {

// Printed as it stands with fputs, so its percent signs need no escaping. The options, the default
// wait of 600 and the exit codes are written out by hand here: a change to the shapes in
// ParseCommandLine, to DefaultWaitSeconds or to ExitCode has to be repeated in this text. The
// promise that the last JSON line is the summary rests on Output::summary and Output::fail.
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
      Читает один раз каждое содержимое, похожее на сжатое, и сообщает о
      записях, где оно не является одним полным потоком zlib, где есть имя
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

// Runs in signal context and may break into the program at almost any point, even inside malloc or
// stdio. It therefore only passes the request on, and RequestCancel has to keep to what is
// async-signal-safe: no locks, allocation or printing.
extern "C" void OnInterrupt(int)
{
    korvalen::RequestCancel();
}

void InstallInterruptHandler()
{
    // The empty braces zero the whole structure, so no field is left undefined.
    struct sigaction action
    {};
    action.sa_handler = OnInterrupt;
    // No further signals are held back while the handler runs, apart from the one being handled.
    sigemptyset(&action.sa_mask);
    // System calls go on after the handler; a second Ctrl+C ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    // The reset to the default action applies to each signal separately: after one SIGINT, a
    // second SIGINT kills the program, but a first SIGTERM still only asks to cancel. SIGTERM is
    // included so that a job stopped by a scheduler or by kill takes the same path as Ctrl+C.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

// Picks the output mode, parses, and either answers on the spot or hands over to Run. The
// application object has to come first, because arguments() needs it.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVALEN_VERSION));

    const QStringList args = QCoreApplication::arguments().mid(1);
    // Created before the parse, and from the raw arguments, because a failed or cut-short parse
    // leaves invocation.json unset. Thus "--help --json" still ends with a JSON summary.
    const Output out(korvalen::cli::WantsJson(args));
    const CommandLine line = korvalen::cli::ParseCommandLine(args);
    switch (line.action) {
    case CommandLine::Action::Help:
        // The plain help goes to stdout in JSON mode too, followed by the summary object. In text
        // mode the empty summary text prints nothing.
        std::fputs(HelpText, stdout);
        std::fflush(stdout);
        out.summary({}, QJsonObject{{QStringLiteral("command"), QStringLiteral("help")},
                                    {QStringLiteral("exitCode"), korvalen::cli::AllDone}});
        return korvalen::cli::AllDone;
    case CommandLine::Action::Version: {
        // Resolved by the same function whose rule commands follow, with an empty configFolder
        // when --config is absent. Scripts get the bare path, people the descriptive text.
        const auto folder = korvalen::cli::FilesFolderOf(line.invocation.configFolder);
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
    case CommandLine::Action::Usage:
        // The hint reaches stderr only; the JSON summary carries the error text without it. An
        // empty command becomes null there.
        out.fail(line.invocation.command, korvalen::cli::UsageError, line.error,
                 QStringLiteral("Подробнее: korvalen-cli --help"));
        return korvalen::cli::UsageError;
    case CommandLine::Action::Run:
        break;
    }

    // Installed only for a real command, so help, version and usage errors keep the default signal
    // behaviour. It has to precede Run, or an early Ctrl+C would end the program without the
    // cancel path.
    InstallInterruptHandler();
    return korvalen::cli::Run(line.invocation, out);
}
