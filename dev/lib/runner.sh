# The step runner of dev/test: steps are declared with `step`, each with a body
# function named after it (dashes become underscores: run_native_build), and
# run with `run_steps "$@"`.
#
# Every step's output goes to build/steps/NAME.log; a failed step's log is
# printed when it ends. Steps run as soon as what they need has passed, up to
# WEXO_TEST_JOBS (default 2) at a time, in the order declared. A step whose
# needs failed is skipped; every other step still runs. A step whose body
# returns 77 found that it cannot run on this machine and said why: it is
# reported as not run and fails nothing, as is every step that needs it. The exit status is non-zero if any
# step failed or was skipped. The last line adds up the tests that every
# runner reported (dev/lib/count_tests.py).

step_names=()
declare -A step_where step_needs step_makes step_about

# step NAME WHERE "NEEDS..." "MAKES..." "one-line description"
# WHERE is root (inside the toolchain root) or host (on the machine itself).
step() {
    step_names+=("$1")
    step_where[$1]=$2 step_needs[$1]=$3 step_makes[$1]=$4 step_about[$1]=$5
}

list_steps() {
    local name
    for name in "${step_names[@]}"; do
        printf '%-30s %s\n' "$name" "${step_about[$name]}"
        printf '%-30s   runs in the %s' "" "${step_where[$name]}"
        [[ -n ${step_needs[$name]} ]] && printf '; needs %s' "${step_needs[$name]}"
        [[ -n ${step_makes[$name]} ]] && printf '; makes %s' "${step_makes[$name]}"
        printf '\n'
    done
}

# The steps asked for and, before them, everything they need.
declare -A wanted
want() {
    local name=$1 need
    [[ -n ${wanted[$name]:-} ]] && return
    for need in ${step_needs[$name]}; do want "$need"; done
    wanted[$name]=1
}

# Where this runner is: dev/env marks the root's environment.
in_root() { [[ -n ${WEXO_IN_ROOT:-} ]]; }

# Runs one step's body, in the root or on the host as it declares.
launch() {
    local name=$1
    local body=run_${name//-/_}
    if [[ ${step_where[$name]} == root ]] && ! in_root; then
        "$project/dev/env" run bash dev/test --run-step "$name"
    else
        (cd "$project" && set -e && "$body")
    fi
}

run_steps() {
    local only=() jobs=${WEXO_TEST_JOBS:-2} with_needs=true
    while (($#)); do
        case $1 in
            --list) list_steps; return 0 ;;
            --only) shift; while (($#)) && [[ $1 != -* ]]; do only+=("$1"); shift; done ;;
            --jobs) jobs=$2; shift 2 ;;
            --without-needs) with_needs=false; shift ;;
            --run-step)
                # One step's body, inside the root; the runner outside logs it.
                local body=run_${2//-/_}
                cd "$project"
                set -e
                "$body"
                return ;;
            *) echo "dev/test: unknown argument '$1' (--list, --only STEP..., --without-needs, --jobs N)" >&2
               return 2 ;;
        esac
    done
    local name
    if ((${#only[@]})); then
        for name in "${only[@]}"; do
            if [[ -z ${step_where[$name]:-} ]]; then
                echo "dev/test: no step named '$name'; dev/test --list shows them" >&2
                return 2
            fi
            if $with_needs; then want "$name"; else wanted[$name]=1; fi
        done
    else
        for name in "${step_names[@]}"; do wanted[$name]=1; done
    fi

    local logs=$project/build/steps
    mkdir -p "$logs"
    local pending=() order=()
    for name in "${step_names[@]}"; do
        [[ -n ${wanted[$name]:-} ]] && pending+=("$name") && order+=("$name")
    done
    declare -A state began took pid_of
    local running=0 started=$SECONDS
    while ((${#pending[@]} || running)); do
        local still=() need blocked ready
        for name in "${pending[@]}"; do
            blocked= ready=1
            for need in ${step_needs[$name]}; do
                # A need left out by --without-needs counts as met by an earlier run.
                [[ -z ${wanted[$need]:-} ]] && continue
                case ${state[$need]:-} in
                    passed) ;;
                    failed | skipped) blocked=$need ;;
                    not-run) blocked=${blocked:-$need} ;;
                    *) ready= ;;
                esac
            done
            if [[ -n $blocked && ${state[$blocked]} == not-run ]]; then
                # What this step needs cannot run on this machine: nor can it.
                state[$name]=not-run
                echo "=== $name: not run here: $blocked was not run"
            elif [[ -n $blocked ]]; then
                state[$name]=skipped
                echo "=== $name: skipped ($blocked did not pass)"
            elif [[ ${step_where[$name]} == host ]] && in_root; then
                state[$name]=skipped
                echo "=== $name: skipped (it runs on the host, outside the root)"
            elif [[ -n $ready ]] && ((running < jobs)); then
                echo "--- $name: started"
                began[$name]=$SECONDS
                launch "$name" >"$logs/$name.log" 2>&1 </dev/null &
                pid_of[$!]=$name
                state[$name]=running
                running=$((running + 1))
            else
                still+=("$name")
            fi
        done
        pending=("${still[@]}")
        if ((!running)); then
            ((${#pending[@]} == 0)) && break
            echo "dev/test: steps ${pending[*]} can never start (their needs form a cycle)" >&2
            return 2
        fi
        local finished status=0
        wait -n -p finished || status=$?
        name=${pid_of[$finished]}
        running=$((running - 1))
        took[$name]=$((SECONDS - began[$name]))
        if ((status == 0)); then
            state[$name]=passed
            echo "=== $name: passed (${took[$name]}s)"
        elif ((status == 77)); then
            # The step found that it cannot run on this machine, and said why.
            state[$name]=not-run
            echo "=== $name: not run here: $(tail -n 2 "$logs/$name.log" | head -n 1)"
        else
            state[$name]=failed
            echo "=== $name: FAILED (${took[$name]}s); its log, $logs/$name.log:"
            sed 's/^/    /' "$logs/$name.log"
            echo "=== end of $name's log"
        fi
    done

    echo
    echo "step                            result    seconds"
    local bad=0
    for name in "${order[@]}"; do
        printf '%-31s %-9s %s\n' "$name" "${state[$name]}" "${took[$name]:--}"
        [[ ${state[$name]} == passed || ${state[$name]} == not-run ]] || bad=1
    done
    echo "wall time: $((SECONDS - started))s with up to $jobs steps at a time"
    if ((bad)); then
        echo "dev/test: FAILED"
    else
        echo "dev/test: every step passed"
    fi
    # The closing line: the tests that ran, over every runner of every step.
    local step_logs=()
    for name in "${order[@]}"; do
        [[ ${state[$name]} == skipped ]] || step_logs+=("$logs/$name.log")
    done
    python3 "$project/dev/lib/count_tests.py" "${step_logs[@]}"
    ((!bad))
}
