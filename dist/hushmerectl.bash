# bash completion for hushmerectl                      -*- shell-script -*-

_hushmerectl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="set status cancel extend watch help"
    local transport="--socket --dbus --help"

    case $prev in
        --socket)
            # Socket paths: files and directories.
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --max-wait)
            mapfile -t COMPREPLY < <(compgen -W "1m 2m 5m 10m 15m" -- "$cur")
            return
            ;;
    esac

    # The command is the first word that is not an option or an option's value.
    local cmd="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --socket | --max-wait) ((i++)) ;;
            -*) ;;
            *)
                cmd=${COMP_WORDS[i]}
                break
                ;;
        esac
    done

    local words
    case $cmd in
        "") words="$commands $transport --version" ;;
        set)
            if [[ $cur == -* ]]; then
                words="--track-end --max-wait $transport"
            else
                words="15 30 45 60 90 1h30m 2h"
            fi
            ;;
        extend)
            if [[ $cur == -* ]]; then
                words="$transport"
            else
                words="5 10 15 30"
            fi
            ;;
        status) words="--json --short $transport" ;;
        watch) words="--json $transport" ;;
        cancel) words="$transport" ;;
        help) words="set status cancel extend watch" ;;
        *) words="" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _hushmerectl hushmerectl
