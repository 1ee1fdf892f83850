# bash completion for hushmerectl                      -*- shell-script -*-

# The words up to the cursor as typed. bash also splits words at ':' and '='
# (COMP_WORDBREAKS), so "23:30" and "--at=23:30" reach us in pieces; COMP_LINE
# tells which pieces had no blank between them. Without COMP_LINE (called by
# hand), COMP_WORDS as given.
__hushmerectl_words() {
    local line i word
    words=()
    if [[ ! -v COMP_LINE ]]; then
        words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
        return
    fi
    line=${COMP_LINE:0:COMP_POINT}
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        local joined=1
        if [[ $line == [[:blank:]]* ]]; then
            joined=0
            line=${line#"${line%%[![:blank:]]*}"}
        fi
        # The word under the cursor counts up to the cursor.
        ((i == COMP_CWORD)) && word=${word:0:${#line}}
        line=${line#"$word"}
        if ((joined && i > 0)); then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done
}

# Sets COMPREPLY to the candidates for cur, each with before put in front
# and less the part of cur up to its last word-break character: readline
# replaces only what follows that.
__hushmerectl_reply() {
    local cur=$1 before=$2 lead="" c
    shift 2
    local breaks=""
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
    [[ -n $breaks && $cur == *[$breaks]* ]] && lead=${cur%"${cur##*[$breaks]}"}
    COMPREPLY=()
    for c in "$@"; do
        c=$before$c
        COMPREPLY+=("${c#"$lead"}")
    done
}

_hushmerectl() {
    local -a words
    __hushmerectl_words
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]}
    local prev=${words[cword - 1]}
    local commands="set status cancel extend shorten watch reload help"

    # An option's value: the word after it, or after its "=".
    local option="" value=$cur
    case $cur in
        --socket=* | --max-wait=* | --at=* | --fade=* | --warn=* | --rearm=* | --rewind=* | --tracks=* | \
            --then=* | --idle-text=*)
            option=${cur%%=*}
            value=${cur#*=}
            ;;
        *)
            case $prev in
                --socket | --max-wait | --at | --fade | --warn | --rearm | --rewind | --tracks | --then | --idle-text)
                    option=$prev
                    ;;
            esac
            ;;
    esac
    if [[ -n $option ]]; then
        local -a values=()
        case $option in
            --socket)
                # Socket paths: files, and directories to descend into (with
                # -o filenames readline adds their slash and quotes as needed).
                compopt -o filenames 2>/dev/null
                mapfile -t values < <(compgen -f -- "$value")
                ;;
            --max-wait) mapfile -t values < <(compgen -W "1m 2m 5m 10m 15m" -- "$value") ;;
            --at) mapfile -t values < <(compgen -W "22:00 22:30 23:00 23:30 00:00 00:30 01:00" -- "$value") ;;
            # Seconds, or with a unit.
            --fade | --warn) mapfile -t values < <(compgen -W "30 60 2m 5m" -- "$value") ;;
            --rearm | --rewind) mapfile -t values < <(compgen -W "0 10 30 5m 15m" -- "$value") ;;
            --tracks) mapfile -t values < <(compgen -W "1 2 3 4 5" -- "$value") ;;
            --then) mapfile -t values < <(compgen -W "none suspend hibernate poweroff lock" -- "$value") ;;
            --idle-text) mapfile -t values < <(compgen -W "⏾" -- "$value") ;;
        esac
        __hushmerectl_reply "$cur" "${cur%"$value"}" "${values[@]}"
        return
    fi

    # The command is the first word that is not an option or an option's
    # value; the options given so far, and whether a DURATION was.
    local cmd="" duration="" i word
    local -A given=()
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            --socket | --max-wait | --at | --fade | --warn | --rearm | --rewind | --tracks | --then | --idle-text)
                given[$word]=1
                ((i++))
                ;;
            --socket=* | --max-wait=* | --at=* | --fade=* | --warn=* | --rearm=* | --rewind=* | --tracks=* | \
                --then=* | --idle-text=*) given[${word%%=*}]=1 ;;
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
            options="--at --track-end --tracks --max-wait --fade --no-fade --warn --no-warn --rearm --rewind --then"
            options+=" --replace --socket --dbus --help"
            [[ -n $duration ]] && options=${options/--at /}
            [[ -z ${given[--track-end]} && -z ${given[--tracks]} ]] && options=${options/--max-wait /}
            ;;
        status)
            options="--json --short --waybar --idle-text --follow --wait --socket --dbus --help"
            [[ -z ${given[--waybar]} && -z ${given[--short]} ]] && options=${options/--idle-text /}
            [[ -z ${given[--follow]} && -z ${given[-F]} ]] && options=${options/--wait /}
            ;;
        watch) options="--json --socket --dbus --help" ;;
        cancel | extend | shorten) options="--socket --dbus --help" ;;
        reload) options="--socket --help" ;;
    esac
    local -A excludes=(
        [--json]="--short --waybar" [--short]="--json --waybar" [--waybar]="--json --short"
        [--socket]="--dbus" [-F]="--follow"
        [--fade]="--no-fade" [--no-fade]="--fade" [--warn]="--no-warn" [--no-warn]="--warn"
        [--dbus]="--socket --fade --no-fade --warn --no-warn --rearm --rewind --tracks --then"
    )
    local offer=""
    for option in $options; do
        [[ -n ${given[$option]} ]] && continue
        local excluded="" g
        for g in "${!given[@]}"; do
            [[ " ${excludes[$g]} " == *" $option "* ]] && excluded=1
        done
        [[ -z $excluded ]] && offer+=" $option"
    done

    if [[ $cur != -* ]]; then
        case $cmd in
            "") offer="$commands${offer}" ;;
            set) [[ -z $duration && -z ${given[--at]} ]] && offer="15 30 45 60 90 1h30m 2h${offer}" ;;
            extend | shorten) [[ -z $duration ]] && offer="5 10 15 30${offer}" ;;
            help) offer="set status cancel extend shorten watch reload" ;;
        esac
    fi
    [[ $cmd == help ]] && [[ $cur == -* ]] && offer=""
    local -a matches
    mapfile -t matches < <(compgen -W "$offer" -- "$cur")
    __hushmerectl_reply "$cur" "" "${matches[@]}"
}

complete -F _hushmerectl hushmerectl
