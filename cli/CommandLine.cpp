/*
 * Turns the argument list into a checked action plus the values a command needs. Parsing has two
 * stages: a loop sorts the words into command, arguments and a table of options, then the table is
 * checked against the shape of the command and copied into the invocation. The first problem found
 * ends the parse with its text. A separate, lenient scan looks for the JSON switch alone and has
 * to step over option values just as the loop does, or the two would disagree about what is an
 * option.
 */
#include "cli/CommandLine.h"

#include <QHash>
#include <utility>

namespace korvalen::cli {

namespace {

// A day: a longer wait is a typing error rather than a plan.
constexpr uint MaxWaitSeconds = 86400;

// What one command accepts. The argument limits count the record's value, which --record later
// takes out; --config, --json and --wait suit every command and are not listed.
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
    // An option named in a shape's valued list must be here too, otherwise the parser refuses its
    // "=" form and takes a separate value for an argument.
    return option == QLatin1String("--config") || option == QLatin1String("--map") ||
           option == QLatin1String("--record") || option == QLatin1String("--wait");
}

} // namespace

bool WantsJson(const QStringList& args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // After "--" everything is an argument, so a later --json is just text.
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--json"))
            return true;
        // Steps over the value, so in "--map --json" the second word is a file name. The "--map=x"
        // form does not match and skips nothing.
        if (TakesValue(arg))
            ++i;
    }
    return false;
}

CommandLine ParseCommandLine(const QStringList& args)
{
    // Each entry gives minimum, maximum, flags, valued options. For download, 1 to 2 means the
    // value and an optional destination.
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

    CommandLine line;
    Invocation& inv = line.invocation;
    QHash<QString, QString> options;
    bool optionsEnded = false;
    bool showVersion = false;
    // Returns a copy of line as filled so far, so the caller can still name the command in its
    // error summary.
    const auto usageError = [&line](const QString& text) {
        line.action = CommandLine::Action::Usage;
        line.error = text;
        return line;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        // Only words that begin with "--" are options; "-x" is an ordinary argument. A value that
        // itself begins with "--" has to come after a bare "--".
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
        // Splits at the first "=", so "--config=/a=b" gives "/a=b". hasValue tells "--map=" with
        // an empty value from "--map" with none.
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            hasValue = true;
        }
        // Ends the parse at once, so mistakes further along the line do not hide the help; one
        // found earlier still wins.
        if (arg == QLatin1String("--help")) {
            line.action = CommandLine::Action::Help;
            return line;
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
            // The next word is taken whatever it looks like, even another option, as in WantsJson.
            value = args[++i];
            hasValue = true;
        } else if (!takesValue && hasValue) {
            return usageError(QStringLiteral("Параметр %1 не принимает значения").arg(arg));
        }
        // Refused rather than letting the last one win, also when the two forms are mixed, as in
        // "--wait 5 --wait=10".
        if (options.contains(arg))
            return usageError(QStringLiteral("Параметр %1 указан дважды").arg(arg));
        options.insert(arg, value);
    }

    // Comes before the command checks, so --version needs no command and does not look at the
    // other options collected.
    if (showVersion) {
        line.action = CommandLine::Action::Version;
        inv.configFolder = options.value(QStringLiteral("--config"));
        return line;
    }
    if (inv.command.isEmpty())
        return usageError(QStringLiteral("Не указана команда"));
    const auto shape = shapes.constFind(inv.command);
    if (shape == shapes.constEnd()) {
        // Empties the command, so that the error summary gives null instead of an unknown name.
        const QString unknown = std::exchange(inv.command, QString());
        return usageError(QStringLiteral("Неизвестная команда «%1»").arg(unknown));
    }
    // QHash has no fixed order, so with several foreign options the one reported may vary.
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
    // With --record, upload takes exactly 1 argument instead of 2, and download 0 to 1 instead of
    // 1 to 2.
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
    // An empty folder means "not given" further on, so "--config=" would quietly fall back to the
    // default folder.
    if (options.contains(QStringLiteral("--config")) &&
        options.value(QStringLiteral("--config")).isEmpty())
        return usageError(QStringLiteral("Параметру --config нужна папка"));
    if (options.contains(QStringLiteral("--wait"))) {
        bool ok = false;
        // toUInt clears ok for "-5", "abc" and an empty value alike. The upper limit also makes
        // the cast to int below lossless.
        const uint seconds = options.value(QStringLiteral("--wait")).toUInt(&ok);
        if (!ok || seconds > MaxWaitSeconds)
            return usageError(
                QStringLiteral("Параметру --wait нужно число секунд от 0 до %1, а не «%2»")
                    .arg(MaxWaitSeconds)
                    .arg(options.value(QStringLiteral("--wait"))));
        inv.waitSeconds = int(seconds);
    }
    // Set even for an empty key, so that "given but empty" stays different from "not given".
    if (options.contains(QStringLiteral("--record")))
        inv.record = options.value(QStringLiteral("--record"));

    inv.json = options.contains(QStringLiteral("--json"));
    inv.configFolder = options.value(QStringLiteral("--config"));
    inv.withFile = options.contains(QStringLiteral("--with-file"));
    inv.withoutFile = options.contains(QStringLiteral("--without-file"));
    // Neither option leaves compress unset, which is a third state besides true and false.
    if (options.contains(QStringLiteral("--compress")))
        inv.compress = true;
    if (options.contains(QStringLiteral("--no-compress")))
        inv.compress = false;
    inv.force = options.contains(QStringLiteral("--force"));
    inv.mapFile = options.value(QStringLiteral("--map"));
    inv.stopOnError = options.contains(QStringLiteral("--stop-on-error"));
    return line;
}

} // namespace korvalen::cli
