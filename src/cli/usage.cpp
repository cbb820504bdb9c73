// The help texts of quorvia-cli and its commands: printed on stdout for --help and on stderr after
// a usage error.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"

namespace qv::cli {

namespace {

// Pairs a command name with its help text; CommandUsage finds an entry by an exact, case-sensitive
// match on the name.
struct Usage {
  // Compared with std::strcmp, so it must be a non-null, NUL-terminated name spelled as main's
  // command table spells it.
  const char* command;
  // The whole help block, ending in a newline, so std::fputs prints it as it stands without adding
  // one.
  const char* text;
};

// The fallback text: PrintUsage writes it when given no command or a name that has no entry in
// kUsages, which covers a bare call, "--help" and every UsageError(nullptr).
const char kGeneral[] =
    "usage: quorvia-cli COMMAND [ARGS]\n"
    "       quorvia-cli --help | COMMAND --help | --version\n"
    "\n"
    "Commands:\n"
    "  libs       load the media libraries and list the files bound\n"
    "  probe      describe a media file (text, or --json)\n"
    "  profiles   list the profile tree\n"
    "  convert    convert files and folders with a profile, as the window does\n"
    "  transcode  one conversion job from option pairs\n"
    "  play       play a file with the preview player\n"
    "\n"
    "Exit status: 0 done; 1 something failed; 2 bad usage; 3 converted, some with errors\n"
    "(most packets could not be decoded); 128+N stopped by signal N (130 SIGINT, 143 SIGTERM,\n"
    "129 SIGHUP).\n";

// Searched linearly, so the order of entries is free. A command that main dispatches but that is
// missing here gets the general text from "COMMAND --help", while "help COMMAND" is rejected as a
// usage error.
const Usage kUsages[] = {
    {"libs",
     "usage: quorvia-cli libs\n"
     "  Loads the engine's and the player's library sets and lists the file bound for each\n"
     "  library. Exit 1 when a set cannot be loaded.\n"},
    {"probe",
     "usage: quorvia-cli probe [--json] FILE\n"
     "  The file information text of a media file on stdout; with --json one JSON document:\n"
     "  format, duration (seconds), bit_rate, size, chapters and every stream with its codec,\n"
     "  language, title, dispositions, picture size and aspect, rotation, sample rate and\n"
     "  channel layout. Exit 1 when the file cannot be read.\n"},
    {"profiles",
     "usage: quorvia-cli profiles [--lang zh|en]\n"
     "  The profile tree: a line per group, its profiles below it indented by two blanks.\n"},
    {"convert",
     "usage: quorvia-cli convert --profile \"NODE TEXT\" [--lang zh|en] [--resolution V]\n"
     "         [--video-quality V] [--audio-quality V] [--output DIR | --same-folder]\n"
     "         [--audio all|default|N] [--subtitles keep|none|forced|burn:N]\n"
     "         [--audio-lang LANGS] [--subtitle-lang LANGS]\n"
     "         [--if-exists rename|skip|overwrite] [--json]\n"
     "         [--files-from FILE|- [--null]] [FILE|FOLDER...]\n"
     "  NODE TEXT is a line of 'quorvia-cli profiles' without its indent (a group stands for its\n"
     "  first profile), or a profile's name alone when no other profile has it. The option\n"
     "  values are the shown texts or the values of the profile's choice lists, or values of\n"
     "  your own. Outputs go to DIR, beside each source with --same-folder, or to the current\n"
     "  folder, named NAME_(new).EXT. --audio and --subtitles choose the tracks (N counted from\n"
     "  1); without them the profile's container and group decide; forced burns the forced\n"
     "  subtitles (the foreign parts) when there are any. LANGS are preferred languages in\n"
     "  order (\"zh,en\"): they choose the one track a profile keeps and order the tracks. A\n"
     "  track no file has is said on stderr (exit 2 when every file lacks it).\n"
     "  A FOLDER is walked with its subfolders for the files of the profile group's masks, as\n"
     "  the window adds a folder. --files-from reads more names from FILE (- for stdin), one a\n"
     "  line, or separated by NUL bytes with --null. Jobs start as soon as the first files are\n"
     "  prepared; the rest are prepared while they run.\n"
     "  --if-exists: when NAME_(new).EXT is there already, rename takes the next free name\n"
     "  NAME_(new_N).EXT (the default), skip leaves the file out (reruns do only what is\n"
     "  missing), overwrite replaces the file when the new one is whole (atomically).\n"
     "  Every job writes a hidden .NAME.part-N beside its output, locked while it runs, and\n"
     "  renames it when the job has finished; a leftover of a killed run is removed once its\n"
     "  lock is free (also across containers and NFS).\n"
     "  Lines: one per prepared file (\"SOURCE -> OUTPUT\"), one per state change of a row and\n"
     "  at the end \"N of M converted, K failed\" (with --lang en; the words follow --lang, else\n"
     "  the locale). Finished rows name the file actually written. On a terminal the running\n"
     "  rows and the batch's percent and ETA are shown on live lines instead.\n"
     "  --json: one JSON object a line on stdout instead: {\"event\":\"prepared\"|\"refused\"|\n"
     "  \"skipped\"|\"progress\"|\"finished\"|\"failed\"|\"stopped\"|\"end\", ...}.\n"
     "  A closed stdout does not stop the conversion. Exit 0 when every file was converted or\n"
     "  skipped, 1 when any failed or could not be added, 3 when every file was converted but\n"
     "  some with errors (most packets could not be decoded).\n"},
    {"transcode",
     "usage: quorvia-cli transcode [--jobs N] [--parallel P] [-y | -n] [INPUT OPTIONS] -i INPUT\n"
     "         [OUTPUT OPTIONS] OUTPUT\n"
     "  One engine job. Every \"-name value\" pair becomes an option line \"name=value\" in the\n"
     "  order given: before -i for the input, after it for the output; an option followed by\n"
     "  another option is a switch. An unknown option name is a usage error.\n"
     "  An existing OUTPUT is refused (exit 1) unless -y is given; -n refuses it without\n"
     "  asking. The output is written to a hidden temporary file and renamed when the job has\n"
     "  ended (with -y replacing the old file only then). Progress on stderr.\n"
     "  --jobs N writes N copies (OUTPUT-1 ... OUTPUT-N), --parallel P runs P at once.\n"},
    {"play",
     "usage: quorvia-cli play FILE [--seek S] [--pause-at S --resume-after S] [--volume 0-128]\n"
     "         [--mute] [--surface WxH|none] [--pictures] [--still-time S]\n"
     "         [--audio-stream INDEX] [--subtitle N]\n"
     "  Plays a file with the preview player; one line per state and position event (and per\n"
     "  picture shown with --pictures). A picture file or an image sequence ends --still-time\n"
     "  seconds (default 0) after its last picture. --audio-stream plays that stream's sound\n"
     "  instead of the first; --subtitle draws text subtitle stream N (from 0) on the pictures.\n"
     "  Exit 0 at the end of the file.\n"},
};

}  // namespace

// Returns the help text for `command`, or nullptr when no entry matches. main uses the null result
// to reject "help nosuch" before printing anything, so a typo yields the general usage on stderr
// rather than on stdout with exit 0.
const char* CommandUsage(const char* command) {
  // Each entry is tried in turn and the first exact match wins; duplicate names would hide every
  // entry after the first.
  for (const Usage& u : kUsages)
    if (std::strcmp(u.command, command) == 0) return u.text;
  // Reached for unknown names, including the empty string, since no entry has an empty name.
  return nullptr;
}

// `to` is stdout for requested help and stderr after a usage error; the caller chooses the stream
// and the exit status.
void PrintUsage(std::FILE* to, const char* command) {
  // A null command skips the lookup, because std::strcmp inside CommandUsage must not receive
  // null.
  const char* text = command ? CommandUsage(command) : nullptr;
  // For example, PrintUsage(stdout, "probe") prints the probe block, while PrintUsage(stdout,
  // "nosuch") or PrintUsage(stdout, nullptr) prints kGeneral.
  std::fputs(text ? text : kGeneral, to);
}

// Prints the usage for `command` (or the general text when it is null or unknown) and hands back
// the status main returns, so a caller can write "return UsageError(...)".
int UsageError(const char* command) {
  // The text always goes to stderr, so that stdout carries only a command's own output even when
  // the arguments are wrong.
  PrintUsage(stderr, command);
  // Returned unchanged, so every usage failure ends with the same exit status.
  return kExitUsage;
}

}  // namespace qv::cli
