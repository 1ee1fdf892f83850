# fish completion for hushmerectl

set -l commands set status cancel extend shorten watch reload help

# True when option may be offered: neither it nor any of the options that
# exclude it was given, or it takes a value and is the word just before the
# cursor (its value is being completed).
function __hushmerectl_offer -a option
    set -l tokens (commandline -opc)
    if contains -- $option --socket --at --max-wait --fade --warn --rearm --rewind --tracks --then --idle-text; and test "$tokens[-1]" = $option
        return 0
    end
    for given in $tokens[2..-1]
        contains -- (string replace -r '=.*' '' -- $given) $argv; and return 1
    end
    return 0
end

# Only what is offered below: no file names unless asked for.
complete -c hushmerectl -f

set -l no_command "not __fish_seen_subcommand_from $commands"
complete -c hushmerectl -n $no_command -a set -d 'Arm the sleep timer'
complete -c hushmerectl -n $no_command -a status -d 'Show the timer'
complete -c hushmerectl -n $no_command -a cancel -d 'Remove the timer'
complete -c hushmerectl -n $no_command -a extend -d 'Move the pause later (or earlier)'
complete -c hushmerectl -n $no_command -a shorten -d 'Move the pause earlier'
complete -c hushmerectl -n $no_command -a watch -d 'Print timer events'
complete -c hushmerectl -n $no_command -a reload -d 'Make the daemon read its settings again'
complete -c hushmerectl -n $no_command -a help -d 'Show help'
complete -c hushmerectl -n "__fish_seen_subcommand_from help" -a "$commands"

# Transport, before or after the command; each excludes the other.
complete -c hushmerectl -n "__hushmerectl_offer --socket --dbus" -l socket -r -F -d 'Use the control socket at PATH'
complete -c hushmerectl -n "__hushmerectl_offer --dbus --socket; and not __fish_seen_subcommand_from reload" -l dbus -d 'Use the daemon on the session bus'
complete -c hushmerectl -n $no_command -s V -l version -d 'Show the version'
complete -c hushmerectl -s h -l help -d 'Show help'

# set
set -l in_set "__fish_seen_subcommand_from set"
complete -c hushmerectl -n "$in_set; and not __fish_seen_argument -l at" -a "15 30 45 60 90 1h30m 2h" -d Duration
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --at" \
    -l at -x -a "22:00 22:30 23:00 23:30 00:00 00:30 01:00" -d 'Pause at the next local TIME'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --track-end" -l track-end -d 'Wait for the playing track to end'
complete -c hushmerectl -n "$in_set; and __fish_seen_argument -l track-end -l tracks; and __hushmerectl_offer --max-wait" \
    -l max-wait -x -a "1m 2m 5m 10m 15m" -d 'Wait for the track at most this long'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --replace" -l replace -d 'Replace a timer that is already set'
# The choices travel over the control socket only: not with --dbus.
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --tracks --dbus" \
    -l tracks -x -a "1 2 3 4 5" -d 'Pause at the end of the N-th track'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --fade --no-fade --dbus" \
    -l fade -x -a "30 60 2m 5m" -d 'Fade the volume out over this long'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --no-fade --fade --dbus" -l no-fade -d 'No fade-out'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --warn --no-warn --dbus" \
    -l warn -x -a "30 60 2m 5m" -d 'Show a notification this long before'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --no-warn --warn --dbus" -l no-warn -d 'No notification'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --rearm --dbus" \
    -l rearm -x -a "0 10 30 5m 15m" -d 'Re-arm when playback resumes within this long'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --rewind --dbus" \
    -l rewind -x -a "0 10 30 5m 15m" -d 'Seek back this far when playback resumes'
complete -c hushmerectl -n "$in_set; and __hushmerectl_offer --then --dbus" \
    -l then -x -a "none suspend hibernate poweroff lock" -d 'What to do after the pause'

# status
set -l in_status "__fish_seen_subcommand_from status"
complete -c hushmerectl -n "$in_status; and __hushmerectl_offer --json --short --waybar" -l json -d 'The record as one JSON line'
complete -c hushmerectl -n "$in_status; and __hushmerectl_offer --short --json --waybar" -l short -d 'The remaining time, for bars'
complete -c hushmerectl -n "$in_status; and __hushmerectl_offer --waybar --json --short" -l waybar -d 'JSON for waybar'
complete -c hushmerectl -n "$in_status; and __hushmerectl_offer --follow -F" -s F -l follow -d 'Keep printing as the timer changes'
complete -c hushmerectl -n "$in_status; and __fish_seen_argument -s F -l follow; and __hushmerectl_offer --wait" \
    -l wait -d 'Wait for the daemon when it is away'
complete -c hushmerectl -n "$in_status; and __fish_seen_argument -l waybar -l short; and __hushmerectl_offer --idle-text" \
    -l idle-text -x -a "⏾" -d 'The text while no timer is set'

# extend, shorten, watch
complete -c hushmerectl -n "__fish_seen_subcommand_from extend shorten" -a "5 10 15 30" -d Duration
complete -c hushmerectl -n "__fish_seen_subcommand_from watch; and __hushmerectl_offer --json" -l json -d 'The event lines as JSON'
