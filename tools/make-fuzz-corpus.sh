#!/usr/bin/env bash
# Writes the fuzz targets' seed inputs into fuzz/corpus/<what>/ from small
# installations of the sample writer, so that every target starts from
# well-formed files of every kind. The seeds are kept in the repository;
# run this again when a layout or the input form of a target changes.
#   tools/make-fuzz-corpus.sh [build-dir with vantor-sample]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ -x "$build/vantor-sample" ] && [ -x "$build/vantor-upgrade" ] || {
  cmake --preset default >/dev/null &&
    cmake --build --preset default --target vantor-sample vantor-upgrade >/dev/null
  build=build
}
corpus=fuzz/corpus
# A fixed place, so that the directories stored in the seeds are the same
# at every run.
work=/tmp/vantor-fuzz-seeds
rm -rf "$work"
trap 'rm -rf "$work"' EXIT

small=(--users 5 --mbases 3 --fbases 3 --per-base 4 --events 2 --servers 2)
"$build/vantor-sample" "$work/a11" --version "1.10 A11" "${small[@]}" >/dev/null
"$build/vantor-sample" "$work/a19" --version "1.12 A19" --seed 2 "${small[@]}" >/dev/null
"$build/vantor-sample" "$work/a37" --version "1.12 A37" --seed 3 "${small[@]}" >/dev/null

rm -rf "$corpus"
mkdir -p "$corpus"/{text,dates,record_tables,batch,file_buffer,config,steps,journal,copy_file,commit,manifest,options}

# The first `count` bytes of `file` from byte `skip`.
slice() { dd if="$1" bs=1 skip="${3:-0}" count="$2" status=none; }
byte() { printf "\\x$(printf %02x "$1")"; }

# Texts: numbers in every base and sign, and names from a listing.
i=0
for t in " 7" "07" "-12" "\$FF" "&11" "%101" "0x1F" "X7f" "+42" "9223372036854775807" \
         "-9223372036854775808" "\$FFFFFFFFFFFFFFFF" "1/" "ab" "123456789"; do
  printf '%s' "$t" >"$corpus/text/number$((i++))"
done
slice "$work/a11/data/fbase001.dir" 121 >"$corpus/text/entry"

# Dates: MM/DD/YY texts, and DOS stamps as their four bytes.
i=0
for t in "01/01/70" "02/31/99" " 1/ 5/99" "12/31/19" "00/00/00" "13/01/99"; do
  printf '%s' "$t" >"$corpus/dates/text$((i++))"
done
printf '\xbd\x6d\xb1\x4c' >"$corpus/dates/stamp2018"
printf '\x00\x00\x21\x00' >"$corpus/dates/stamp1980"

# Record tables: the table's number, then one old record.
n=0
for f in users.dat mbases.dat fbases.dat event.dat servers.dat groups_g.dat theme.dat; do
  { byte $n; cat "$work/a37/data/$f"; } | head -c $((1 + 1536)) >"$corpus/record_tables/${f%.dat}"
  n=$((n + 1))
done
{ byte 6; cat "$work/a11/data/theme.dat"; } | head -c 769 >"$corpus/record_tables/theme_old"

# The batch: the step's number, the root directory's length and text, then
# the old file; once more with the file missing and a ".new" left over.
n=0
for f in users.dat fbases.dat mbases.dat servers.dat event.dat; do
  { byte $n; byte 7; printf '/board/'; cat "$work/a37/data/$f"; } >"$corpus/batch/${f%.dat}"
  n=$((n + 1))
done
{ byte $((3 + 128 + 64)); byte 73; printf '%073d' 0; } >"$corpus/batch/servers_missing"

# The stream: any bytes are a sequence of operations.
slice "$work/a11/data/fbase001.dir" 400 >"$corpus/file_buffer/listing"
slice "$work/a11/data/users.dat" 300 >"$corpus/file_buffer/users"

# The configuration at each version of the ladder and the latest one.
for v in a11 a19 a37; do cp "$work/$v/vantor.dat" "$corpus/config/$v"; done
"$build/vantor-sample" "$work/a39" --version "1.12 A39" --users 1 --mbases 0 --fbases 0 >/dev/null
cp "$work/a39/vantor.dat" "$corpus/config/a39"

# Whole steps: the step's number, then its files, each as a 16-bit length
# (0xFFFF: missing) and its bytes.
chunk() {
  if [ -f "$1" ]; then
    local size
    size=$(stat -c %s "$1")
    byte $((size & 255)); byte $((size >> 8)); cat "$1"
  else
    byte 255; byte 255
  fi
}
names() { # the FileName of every record of a base file (record size, offset)
  local file=$1 size=$2 offset=$3 count i length
  count=$(( $(stat -c %s "$file") / size ))
  for ((i = 0; i < count; i++)); do
    length=$(slice "$file" 1 $((i * size + offset)) | od -An -tu1 | tr -d ' ')
    slice "$file" "$length" $((i * size + offset + 1))
    echo
  done
}
a11=$work/a11 a19=$work/a19
{ byte 0; chunk "$a11/data/users.dat"; chunk "$a11/data/mbases.dat"
  names "$a11/data/mbases.dat" 640 116 | while read -r b; do chunk "$a11/msgs/$b.jlr"; done
} >"$corpus/steps/lastread"
{ byte 1; chunk "$a11/data/groups_g.dat"; chunk "$a11/data/groups_f.dat"; } >"$corpus/steps/groups"
{ byte 2; chunk "$a11/data/fbases.dat"
  names "$a11/data/fbases.dat" 495 104 | while read -r b; do chunk "$a11/data/$b.dir"; done
} >"$corpus/steps/index"
{ byte 3; chunk "$a11/data/theme.dat"; } >"$corpus/steps/theme"
{ byte 4; chunk "$a19/data/users.dat"; chunk "$a19/data/mbases.dat"; chunk "$a19/data/fbases.dat"
  names "$a19/data/mbases.dat" 640 116 | while read -r b; do chunk "$a19/msgs/$b.scn"; done
  names "$a19/data/fbases.dat" 495 104 | while read -r b; do chunk "$a19/data/$b.scn"; done
} >"$corpus/steps/scan"

# The manifest and the restore: real backups of small boards, each taken
# by --backup of a board in $work/board into $work/saved, its names moved
# to /board/, where fuzz_manifest puts its board, and so left for the
# target to seal anew (flag 1): the flags, a place and a change for one
# byte, the manifest, a state for each name it lists (with flag 2, by turns
# other bytes and other permission bits, or for a name to be created a file
# there), then the copies.
tiny=(--users 2 --mbases 1 --fbases 1 --per-base 2 --events 1 --servers 1)
upgrade=$(realpath "$build/vantor-upgrade")
length16() { byte $(($1 & 255)); byte $(($1 >> 8)); }
for v in "1.10 A11" "1.12 A19" "1.12 A37"; do
  rm -rf "$work/board" "$work/saved"
  "$build/vantor-sample" "$work/board" --version "$v" --seed 4 "${tiny[@]}" >/dev/null
  # The same times at every run.
  find "$work/board" -type f -exec touch -d @1700000000 {} +
  (cd "$work/board" && "$upgrade" --backup "$work/saved" >/dev/null)
  manifest="$work/manifest"
  sed "s|$work/board/|/board/|g" "$work/saved/vantor-upgrade.manifest" >"$manifest"
  listed=$(grep -c -E '^(file|created) ' "$manifest")
  name="${v// /_}"
  for flags in 1 3; do
    { byte $flags; length16 40; byte 1; length16 "$(stat -c %s "$manifest")"; cat "$manifest"
      byte "$listed"; for ((i = 0; i < listed; i++)); do byte $((2 + flags / 2 * (i % 2))); done
      for copy in $(grep '^file ' "$manifest" | cut -d' ' -f6); do chunk "$work/saved/$copy"; done
    } >"$corpus/manifest/${name,,}-$flags"
  done
done

# Options: the command lines of the usage, each argument ended by a zero byte.
i=0
for line in "" "--strict" "--backup /srv/saved" "--backup=/srv/saved --strict" \
            "--restore saved" "--restore=./-saved" "--check --summary" "--json --check" \
            "--status --json" "--status" "-h" "-V" "--help" "--version"; do
  for arg in $line; do printf '%s\0' "$arg"; done >"$corpus/options/line$((i++))"
done

# The journal and its copy files: each target writes its own seeds from the
# board it recovers on (see fuzz/journal_board.h), whose directories and
# files have the same identities in every run: what a whole upgrade of it
# leaves when cut at calls spread over its run, and the board's originals
# in copy files as written, torn and altered.
[ -x build-fuzz/fuzz/fuzz_journal ] && [ -x build-fuzz/fuzz/fuzz_copy_file ] ||
  { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target fuzz_journal fuzz_copy_file >/dev/null; }
for what in journal copy_file; do
  VANTOR_FUZZ_WRITE_SEEDS="$corpus/$what" "build-fuzz/fuzz/fuzz_$what"
done

# The A39 commit: a byte for each file of the batch, the kind of crash,
# then failures of three bytes each (see fuzz/fuzz_commit.cpp).
printf '\0\0\0\0\0\0' >"$corpus/commit/plain"
printf '\0\0\0\0\0\0\x06\x11\x80' >"$corpus/commit/mbases_rename_fails"
printf '\0\0\0\0\0\x01\x06\x12\x00\x05\x02\x00' >"$corpus/commit/users_fail_power_cut"
printf '\x01\x02\x04\0\x01\x00' >"$corpus/commit/missing_cut_stale"
printf '\0\0\0\0\0\0\x03\x70\x80' >"$corpus/commit/disk_gone_writing_fbases"

du -sh "$corpus"
