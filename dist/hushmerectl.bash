# bash completion for hushmerectl                      -*- shell-script -*-

_hushmerectl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="set status cancel extend shorten watch help"

    case $prev in
        --socket)
            # Socket paths: files, and directories to descend into (with
            # -o filenames readline adds their slash and quotes as needed).
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --max-wait)
            mapfile -t COMPREPLY < <(compgen -W "1m 2m 5m 10m 15m" -- "$cur")
            return
            ;;
        --at)
            mapfile -t COMPREPLY < <(compgen -W "22:00 22:30 23:00 23:30 00:00 00:30 01:00" -- "$cur")
            return
            ;;
    esac

    # The command is the first word that is not an option or an option's
    # value; the options given so far, and whether a DURATION was.
    local cmd="" duration="" i word
    local -A given=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --socket | --max-wait | --at)
                given[$word]=1
                ((i++))
                ;;
            --socket=* | --max-wait=* | --at=*) given[${word%%=*}]=1 ;;
            -*) given[$word]=1 ;;
            *)
                if [[ -z $cmd ]]; then
                    cmd=$word
                else
                    duration=$word
                fi
                ;;
        esac
    done

    # Options that apply, less those given and those a given one excludes.
    local options="" option
    case $cmd in
        "") options="--socket --dbus --help --version" ;;
        set)
            options="--at --track-end --max-wait --replace --socket --dbus --help"
            [[ -n $duration ]] && options=${options/--at /}
            [[ -z ${given[--track-end]} ]] && options=${options/--max-wait /}
            ;;
        status)
            options="--json --short --waybar --follow --wait --socket --dbus --help"
            [[ -z ${given[--follow]} && -z ${given[-f]} ]] && options=${options/--wait /}
            ;;
        watch) options="--json --socket --dbus --help" ;;
        cancel | extend | shorten) options="--socket --dbus --help" ;;
    esac
    local -A excludes=(
        [--json]="--short --waybar" [--short]="--json --waybar" [--waybar]="--json --short"
        [--socket]="--dbus" [--dbus]="--socket" [-f]="--follow"
    )
    local words=""
    for option in $options; do
        [[ -n ${given[$option]} ]] && continue
        local excluded="" g
        for g in "${!given[@]}"; do
            [[ " ${excludes[$g]} " == *" $option "* ]] && excluded=1
        done
        [[ -z $excluded ]] && words+=" $option"
    done

    if [[ $cur != -* ]]; then
        case $cmd in
            "") words="$commands${words}" ;;
            set) [[ -z $duration && -z ${given[--at]} ]] && words="15 30 45 60 90 1h30m 2h${words}" ;;
            extend | shorten) [[ -z $duration ]] && words="5 10 15 30${words}" ;;
            help) words="set status cancel extend shorten watch" ;;
        esac
    fi
    [[ $cmd == help ]] && [[ $cur == -* ]] && words=""
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _hushmerectl hushmerectl
