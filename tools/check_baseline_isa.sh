#!/usr/bin/env bash
# Fails when code outside the AVX2 kernels uses VEX- or EVEX-encoded
# instructions. Only the *_avx2.cpp files are compiled with -mavx2 -mfma and
# they run only after the CPU check; an AVX instruction anywhere else would
# crash the module on a processor without AVX with an illegal instruction.
#
# Usage: tools/check_baseline_isa.sh PATH...
#   PATH is an object file, a static library, a shared library or executable
#   with its symbol table, or a directory (every *.o below it is checked).
#
# Functions are attributed by their symbol, so the check needs a symbol table:
# a stripped binary is refused (exit 2); check the objects it was linked from
# instead. A function may hold AVX code when its name ends in `_avx2` (every
# function and helper defined in the *_avx2.cpp files follows that rule) and,
# where the object file is known, that file was built from an *_avx2 source.
# Anything else is reported, including inline functions from library headers
# that got an out-of-line copy inside an AVX2 file: the linker may pick that
# copy for callers in baseline code.
#
# Detected: mnemonics starting with "v" (all AVX/AVX2/FMA/AVX-512 forms, apart
# from the virtualisation and verr/verw instructions), the VEX-encoded BMI1/BMI2
# integer instructions, and any ymm, zmm or AVX-512 mask register operand.
#
# Exit status: 0 clean, 1 violations found, 2 usage error or unusable input.

set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 OBJDIR_OR_LIB..." >&2
    exit 2
fi
if ! command -v objdump >/dev/null; then
    echo "check_baseline_isa: objdump not found (install binutils)" >&2
    exit 2
fi

files=()
for path in "$@"; do
    if [[ -d "$path" ]]; then
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$path" -type f -name '*.o' -print0 | sort -z)
    elif [[ -f "$path" ]]; then
        files+=("$path")
    else
        echo "check_baseline_isa: no such file or directory: '$path'" >&2
        exit 2
    fi
done
if [[ ${#files[@]} -eq 0 ]]; then
    echo "check_baseline_isa: no object files under '$*'" >&2
    exit 2
fi

for f in "${files[@]}"; do
    [[ "$(head -c 7 "$f")" == '!<arch>' ]] && continue
    if objdump -t "$f" 2>/dev/null | grep -q '^no symbols'; then
        echo "check_baseline_isa: '$f' is stripped, so instructions cannot be attributed to functions;" \
            "check the objects or the static library it was linked from" >&2
        exit 2
    fi
done

status=0
for f in "${files[@]}"; do
    objdump -d -C --no-show-raw-insn "$f" | awk -v target="$f" '
        function allowed(sym, where) {
            # In an object file the file itself must be an AVX2 one too, so
            # that a baseline function that merely has the suffix is caught.
            if (where ~ /\.o\)?$/ && where !~ /_avx2[^\/]*\.o\)?$/) return 0
            # An identifier ending in _avx2 followed by its parameter list or
            # template arguments, or a plain C symbol ending in _avx2.
            return sym ~ /_avx2[(<]/ || sym ~ /_avx2$/
        }
        function is_avx(text,    n, tok, i, m) {
            if (text ~ /%[yz]mm[0-9]/ || text ~ /%k[0-7]([^0-9]|$)/) return 1
            n = split(text, tok, /[ \t]+/)
            for (i = 1; i <= n; i++) {
                m = tok[i]
                if (m == "") continue
                if (m == "{vex}" || m == "{vex3}" || m == "{evex}") return 1
                # Legacy prefixes objdump prints in front of the mnemonic.
                if (m ~ /^(lock|rep|repz|repnz|repe|repne|bnd|notrack|data16|data32|addr32|cs|ds|es|fs|gs|ss|rex(\.[WRXB]+)?)$/) continue
                if (m ~ /^v/ && m !~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxoff|vmxon|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc|vmrun|vmload|vmsave|vmmcall)$/) return 1
                if (m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)$/) return 1
                return 0
            }
            return 0
        }
        /^In archive / { archive = substr($0, 12); sub(/:$/, "", archive); next }
        /:[ \t]+file format / {
            member = $0; sub(/:[ \t]+file format .*/, "", member)
            where = (archive != "" && member != target) ? archive "(" member ")" : member
            next
        }
        /^[0-9a-f]+ <.*>:$/ { sym = substr($0, index($0, "<") + 1); sub(/>:$/, "", sym); next }
        /^ *[0-9a-f]+:\t/ {
            text = substr($0, index($0, "\t") + 1)
            if (!is_avx(text)) next
            key = where SUBSEP sym
            if (allowed(sym, where)) { ok[key]++; next }
            if (!(key in bad)) { order[++nbad] = key; example[key] = text }
            bad[key]++
        }
        END {
            for (k in ok) { split(k, part, SUBSEP); printf "ok: %s: %s: %d VEX/EVEX instructions\n", part[1], part[2], ok[k] }
            for (i = 1; i <= nbad; i++) {
                split(order[i], part, SUBSEP)
                printf "VIOLATION: %s: %s: %d VEX/EVEX instructions outside the *_avx2 functions of *_avx2 sources, first: %s\n", \
                    part[1], part[2], bad[order[i]], example[order[i]]
            }
            exit nbad > 0 ? 1 : 0
        }' || status=1
done

if [[ $status -eq 0 ]]; then
    echo "check_baseline_isa: ${#files[@]} file(s) checked; AVX code only in *_avx2 functions"
else
    echo "check_baseline_isa: VEX/EVEX instructions found outside the AVX2 kernels (see VIOLATION lines)" >&2
fi
exit $status
