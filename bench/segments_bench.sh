#!/usr/bin/env bash
# Big files over a link where each TCP flow is capped: the updater against
# the download tools players reach for when a launcher is slow (aria2c with
# four connections per file, lftp's pget), on the same FTP server and files.
#
#   bench/segments_bench.sh [build-dir] [out-dir]   (default build/default, bench-out)
#
# SERVER=pyftpdlib (the default): tests/support/ftpd.py with --latency RTT
# (every reply and the start of every transfer wait one round trip) and
# --rate-per-connection CAP (each data connection paced on its own).
# SERVER=vsftpd (as root): Debian's vsftpd, anonymous, anon_max_rate CAP per
# session, behind bench/delay_proxy.py, which holds every byte of the
# control and passive connections for half of RTT. lftp needs vsftpd for
# (c): pyftpdlib stalls its pget connections. aria2c still waits out its
# 60 s time-out in (c) on both servers (a segment connection left waiting):
# its (c) figure says nothing yet.
#
# Workloads: (a) one file of BIG_MB MiB; (c) a mixed release: MIXED_PACKS
# packs of MIXED_PACK_MB MiB spread through MIXED_SMALL files of 1-64 KiB.
# Tools, all passive: the updater's engine (orvanta-ftp-bench, one and four
# connections, digests on), aria2c -x4 -s4 (one file split over four
# connections; for (c) also -j4), lftp pget -n 4 (for (c): mirror
# --parallel=4 --use-pget-n=4), and curl as the one-connection reference.
# Each round runs every tool once, the order rotating by round, into a fresh
# folder, checked with diff. Medians go to OUT/segments.tsv and .md.
#
#   RTT=30 CAP=20000000 ROUNDS=3 BIG_MB=512 MIXED_PACKS=4 MIXED_PACK_MB=32 MIXED_SMALL=300 CASES=ac
#
# Not a test: nothing here fails a build.
set -euo pipefail

SERVER=${SERVER:-pyftpdlib}
RTT=${RTT:-30}
CAP=${CAP:-20000000}
ROUNDS=${ROUNDS:-3}
BIG_MB=${BIG_MB:-512}
MIXED_PACKS=${MIXED_PACKS:-4}
MIXED_PACK_MB=${MIXED_PACK_MB:-32}
MIXED_SMALL=${MIXED_SMALL:-300}
CASES=${CASES:-ac}
TOOLS=(ours1 ours4 aria4 lftp4 curl1)

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
out=${2:-$root/bench-out}
bench=$build/bench/orvanta-ftp-bench
[ -x "$bench" ] || { echo "build first: cmake --build --preset default --target orvanta-ftp-bench" >&2; exit 2; }
for tool in lftp aria2c curl; do
  command -v $tool > /dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
mkdir -p "$out"

work=$(mktemp -d)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

user=bench
password=bench
echo "== preparing: (a) ${BIG_MB} MiB, (c) ${MIXED_PACKS} x ${MIXED_PACK_MB} MiB + ${MIXED_SMALL} small"
mkdir -p "$work/srv/big" "$work/lists"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom > "$work/srv/big/big.bin"
make_mixed "$MIXED_PACKS" "$MIXED_PACK_MB" "$MIXED_SMALL"
list_of big big.bin > "$work/lists/big.tsv"
mapfile -t mixed_names < "$work/srv/mixed.order"
rm "$work/srv/mixed.order"
list_of mixed "${mixed_names[@]}" > "$work/lists/mixed.tsv"
cat "$work"/srv/big/big.bin "$work"/srv/mixed/* > /dev/null  # served from the cache

proxy_pid=""
if [ "$SERVER" = vsftpd ]; then
  [ "$(id -u)" = 0 ] || { echo "SERVER=vsftpd needs root" >&2; exit 2; }
  user=anonymous password=bench port=2199
  mkdir -p "$work/empty"
  chmod -R a+rX "$work"
  cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.2
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/srv
local_enable=NO
write_enable=NO
anon_world_readable_only=YES
anon_max_rate=$CAP
pasv_enable=YES
pasv_min_port=52000
pasv_max_port=52063
pasv_address=127.0.0.1
max_clients=200
max_per_ip=64
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
xferlog_enable=NO
EOF
  /usr/sbin/vsftpd "$work/vsftpd.conf" > "$work/vsftpd.out" 2>&1 &
  server_pid=$!
  /usr/bin/python3 "$root/bench/delay_proxy.py" --rtt "$RTT" "$port" $(seq 52000 52063) > "$work/proxy.out" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q READY "$work/proxy.out" && break; sleep 0.1; done
  cleanup() { [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true; stop_server; rm -rf "$work"; }
else
  start_server "$user" "$password" --latency "$RTT" --rate-per-connection "$CAP"
fi
url="ftp://$user:$password@127.0.0.1:$port"

run_number=0
fresh_dest() {
  run_number=$((run_number + 1))
  rm -rf "$work"/dest-*
  dest="$work/dest-$run_number"
  mkdir -p "$dest/big" "$dest/mixed"
}

run_tool() {  # tool folder -> ms
  local tool=$1 folder=$2 t0 result
  fresh_dest
  t0=$(now_ms)
  case $tool in
    ours*)
      result=$("$bench" --host "127.0.0.1:$port" --user "$user" --password "$password" --passive 1 --digests 1 \
               --connections "${tool#ours}" --list "$work/lists/$folder.tsv" --dest "$dest")
      grep -q 'complete=1' <<< "$result" || { echo "$tool did not complete: $result" >&2; exit 1; }
      ;;
    aria4)
      local names
      names=$(cut -f2 "$work/lists/$folder.tsv")
      sed "s#^#$url/$folder/#" <<< "$names" > "$work/aria.list"
      aria2c -q -x4 -s4 -j4 -k1M --ftp-pasv=true --file-allocation=none --auto-file-renaming=false \
        -d "$dest/$folder" -i "$work/aria.list"
      ;;
    lftp4)
      local what="pget -n 4 big.bin -o $dest/big/big.bin"
      [ "$folder" = mixed ] && what="mirror --parallel=4 --use-pget-n=4 mixed $dest/mixed"
      lftp -u "$user,$password" -p "$port" -e "set ftp:passive-mode on; set ftp:prefer-epsv no; \
set net:max-retries 1; set cmd:fail-exit yes; cd /$([ "$folder" = big ] && echo big); $what; quit" 127.0.0.1
      ;;
    curl1)
      local args=()
      while IFS=$'\t' read -r f name _; do args+=(-o "$dest/$f/$name" "$url/$f/$name"); done < "$work/lists/$folder.tsv"
      curl -s --ftp-pasv --disable-epsv "${args[@]}"
      ;;
  esac
  ms=$(($(now_ms) - t0))
  diff -rq "$work/srv/$folder" "$dest/$folder" > /dev/null || { echo "$tool: $folder differs after the run" >&2; exit 1; }
}

declare -A label=([a]="(a) ${BIG_MB} MiB" [c]="(c) mixed")
declare -A folder_of=([a]=big [c]=mixed)
tsv="$out/segments.tsv"
printf 'case\ttool\trounds\tmedian_ms\tall_ms\n' > "$tsv"
echo "== $(nproc) cores, $SERVER, RTT ${RTT} ms, ${CAP} B/s per data connection; $(lftp --version | head -1); $(aria2c --version | head -1)"
for c in $(grep -o . <<< "$CASES"); do
  declare -A times=()
  for round in $(seq "$ROUNDS"); do
    for k in "${!TOOLS[@]}"; do
      tool=${TOOLS[$(((k + round - 1) % ${#TOOLS[@]}))]}
      run_tool "$tool" "${folder_of[$c]}"
      times[$tool]+="$ms "
      echo "${label[$c]} round $round: $tool ${ms} ms"
    done
  done
  for tool in "${TOOLS[@]}"; do
    read -ra all <<< "${times[$tool]}"
    printf '%s\t%s\t%s\t%s\t%s\n' "$c" "$tool" "$ROUNDS" "$(median "${all[@]}")" "$(tr ' ' ',' <<< "${times[$tool]% }")" >> "$tsv"
  done
  unset times
done
[ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
stop_server

{
  echo "| case | ours, 1 conn. | ours, 4 conn. | aria2c -x4 -s4 | lftp pget -n 4 | curl (1 conn.) | ours 4 / best tool |"
  echo "|---|---|---|---|---|---|---|"
  for c in $(grep -o . <<< "$CASES"); do
    declare -A m=()
    while IFS=$'\t' read -r cc tool _ med _; do [ "$cc" = "$c" ] && m[$tool]=$med; done < "$tsv"
    best=$(( m[aria4] < m[lftp4] ? m[aria4] : m[lftp4] ))
    printf '| %s | %s ms | %s ms | %s ms | %s ms | %s ms | %s |\n' "${label[$c]}" "${m[ours1]}" "${m[ours4]}" \
      "${m[aria4]}" "${m[lftp4]}" "${m[curl1]}" "$(awk -v a="${m[ours4]}" -v b="$best" 'BEGIN { printf "%.2f", a / b }')"
    unset m
  done
} > "$out/segments.md"
cat "$out/segments.md"
