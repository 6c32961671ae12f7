#!/usr/bin/env bash
# Big files over a link where each TCP flow is capped: the updater against
# the download tools players reach for when a launcher is slow (aria2c with
# four connections per file, lftp's pget), on the same servers and files.
#
#   bench/segments_bench.sh [build-dir] [out-dir]   (default build/default, bench-out)
#
# SERVER=pyftpdlib (the default): tests/support/ftpd.py with --latency RTT
# (every reply and the start of every transfer wait one round trip) and
# --rate-per-connection CAP (each data connection paced on its own).
# SERVER=vsftpd (as root): Debian's vsftpd, anonymous, anon_max_rate CAP per
# session, behind bench/delay_proxy.py, which holds every byte of the
# control and passive connections for half of RTT. lftp's figures come
# from vsftpd: on pyftpdlib its pget still stalls now and then in (c).
#
# HTTP, for (b): Debian's nginx (bench/lib.sh start_nginx) on 127.0.0.2,
# limit_rate CAP (per request, so per connection and per range), behind
# bench/delay_proxy.py on 127.0.0.1:HTTP_PORT adding RTT. The files are
# served as orvanta-release stage --http lays them out: BASE/2/folder/name.
# The updater still logs in to the FTP server, its way back.
#
# Workloads: (a) one file of BIG_MB MiB over FTP; (b) the same file over
# HTTP; (c) a mixed release over FTP: MIXED_PACKS packs of MIXED_PACK_MB
# MiB spread through MIXED_SMALL files of 1-64 KiB. Tools, FTP passive:
# the updater's engine (orvanta-ftp-bench, one and four connections,
# digests on), aria2c -x4 -s4 (one file split over four connections; for
# (c) also -j4 and --ftp-reuse-connection=false, see below), lftp pget -n 4
# (for (c): mirror --parallel=4 --use-pget-n=4; not in (b)), and curl as
# the one-connection reference. Each round runs every tool once, the order
# rotating by round, into a fresh folder, checked with diff. Medians go to
# OUT/segments.tsv and .md; bench/plot_segments.py draws the TSV.
#
# aria2c (1.36) reads a small file's 150 and 226 replies in one go when
# they arrive together, then waits for the 226 it already has until its
# 60 s --timeout, before it reuses the control connection: a stall per
# small file on any server with a round trip. Not reusing the connection
# (a login per file) is what a user who met the stall would choose.
#
#   RTT=30 CAP=20000000 ROUNDS=3 BIG_MB=512 MIXED_PACKS=4 MIXED_PACK_MB=32 MIXED_SMALL=300 CASES=abc HTTP_PORT=2198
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
CASES=${CASES:-abc}
HTTP_PORT=${HTTP_PORT:-2198}
FTP_TOOLS=(ours1 ours4 aria4 lftp4 curl1)
HTTP_TOOLS=(ours1 ours4 aria4 curl1)

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
out=${2:-$root/bench-out}
bench=$build/bench/orvanta-ftp-bench
[ -x "$bench" ] || { echo "build first: cmake --build --preset default --target orvanta-ftp-bench" >&2; exit 2; }
[ "${CASES//[!b]/}" = "" ] || [ -x /usr/sbin/nginx ] ||
  { echo "needs nginx for (b) (scripts/setup.sh installs it)" >&2; exit 2; }
for tool in lftp aria2c curl; do
  command -v $tool > /dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
mkdir -p "$out"

work=$(mktemp -d)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
cleanup() { stop_nginx; stop_server; rm -rf "$work"; }
trap cleanup EXIT

user=bench
password=bench
echo "== preparing: (a, b) ${BIG_MB} MiB, (c) ${MIXED_PACKS} x ${MIXED_PACK_MB} MiB + ${MIXED_SMALL} small"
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
  for _ in $(seq 100); do grep -qs READY "$work/proxy.out" && break; sleep 0.1; done
  # vsftpd itself, not only the proxy in front of it, must be listening.
  for _ in $(seq 100); do (exec 3<> "/dev/tcp/127.0.0.2/$port") 2> /dev/null && break; sleep 0.1; done
  cleanup() { [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true; stop_nginx; stop_server; rm -rf "$work"; }
else
  start_server "$user" "$password" --latency "$RTT" --rate-per-connection "$CAP"
fi
url="ftp://$user:$password@127.0.0.1:$port"
http_base="http://127.0.0.1:$HTTP_PORT/orvanta"
if [ "${CASES//[!b]/}" != "" ]; then
  mkdir -p "$work/www/orvanta"
  ln -s "$work/srv" "$work/www/orvanta/2"
  head -c 1000 /dev/urandom > "$work/srv/big/tiny.bin"
  start_nginx "$work/www" "$HTTP_PORT" "$CAP" "$RTT"
  # The link as curl sees it: a new connection and a tiny file take two
  # round trips (handshake, request).
  tiny_ms=$(curl -s -o /dev/null -w '%{time_total}' "$http_base/2/big/tiny.bin" | awk '{ printf "%d", $1 * 1000 }')
  rm "$work/srv/big/tiny.bin"
  echo "== HTTP link: a tiny file in ${tiny_ms} ms (2 x RTT = $((2 * RTT)) ms);" \
       "${BIG_MB} MiB at CAP: $((BIG_MB * 1048576 * 1000 / CAP)) ms"
fi

run_number=0
fresh_dest() {
  run_number=$((run_number + 1))
  rm -rf "$work"/dest-*
  dest="$work/dest-$run_number"
  mkdir -p "$dest/big" "$dest/mixed"
}

run_tool() {  # tool folder ftp|http -> ms
  local tool=$1 folder=$2 proto=$3 t0 result base=$url http=()
  [ "$proto" = http ] && base=$http_base/2 http=(--http-url "$http_base")
  fresh_dest
  t0=$(now_ms)
  case $tool in
    ours*)
      result=$("$bench" --host "127.0.0.1:$port" --user "$user" --password "$password" --passive 1 --digests 1 \
               --connections "${tool#ours}" --list "$work/lists/$folder.tsv" --dest "$dest" "${http[@]}" \
               2> "$work/ours.err")
      grep -q 'complete=1' <<< "$result" || { echo "$tool did not complete: $result" >&2; exit 1; }
      # Over HTTP, a run that fell back to FTP measured the wrong link.
      ! grep -q 'HTTP source' "$work/ours.err" ||
        { echo "$tool over HTTP fell back to FTP:" >&2; cat "$work/ours.err" >&2; exit 1; }
      ;;
    aria4)
      local names reuse=()
      names=$(cut -f2 "$work/lists/$folder.tsv")
      sed "s#^#$base/$folder/#" <<< "$names" > "$work/aria.list"
      [ "$folder" = mixed ] && reuse=(--ftp-reuse-connection=false)
      aria2c -q -x4 -s4 -j4 -k1M --ftp-pasv=true "${reuse[@]}" --file-allocation=none --auto-file-renaming=false \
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
      while IFS=$'\t' read -r f name _; do args+=(-o "$dest/$f/$name" "$base/$f/$name"); done < "$work/lists/$folder.tsv"
      curl -s --ftp-pasv --disable-epsv "${args[@]}"
      ;;
  esac
  ms=$(($(now_ms) - t0))
  diff -rq "$work/srv/$folder" "$dest/$folder" > /dev/null || { echo "$tool: $folder differs after the run" >&2; exit 1; }
}

declare -A label=([a]="(a) ${BIG_MB} MiB, FTP" [b]="(b) ${BIG_MB} MiB, HTTP" [c]="(c) mixed, FTP")
declare -A folder_of=([a]=big [b]=big [c]=mixed)
declare -A proto_of=([a]=ftp [b]=http [c]=ftp)
tsv="$out/segments.tsv"
printf 'case\ttool\trounds\tmedian_ms\tall_ms\tlabel\n' > "$tsv"
echo "== $(nproc) cores, $SERVER, RTT ${RTT} ms, ${CAP} B/s per data connection; $(lftp --version | head -1); $(aria2c --version | head -1)"
for c in $(grep -o . <<< "$CASES"); do
  declare -A times=()
  if [ "$c" = b ]; then TOOLS=("${HTTP_TOOLS[@]}"); else TOOLS=("${FTP_TOOLS[@]}"); fi
  for round in $(seq "$ROUNDS"); do
    for k in "${!TOOLS[@]}"; do
      tool=${TOOLS[$(((k + round - 1) % ${#TOOLS[@]}))]}
      run_tool "$tool" "${folder_of[$c]}" "${proto_of[$c]}"
      times[$tool]+="$ms "
      echo "${label[$c]} round $round: $tool ${ms} ms"
    done
  done
  for tool in "${TOOLS[@]}"; do
    read -ra all <<< "${times[$tool]}"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$c" "$tool" "$ROUNDS" "$(median "${all[@]}")" "$(tr ' ' ',' <<< "${times[$tool]% }")" \
      "${label[$c]}" >> "$tsv"
  done
  unset times
done
[ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
stop_nginx
stop_server

{
  echo "| case | ours, 1 conn. | ours, 4 conn. | aria2c -x4 -s4 | lftp pget -n 4 | curl (1 conn.) | ours 4 / ours 1 | ours 4 / best tool |"
  echo "|---|---|---|---|---|---|---|---|"
  for c in $(grep -o . <<< "$CASES"); do
    declare -A m=([lftp4]="")
    while IFS=$'\t' read -r cc tool _ med _; do [ "$cc" = "$c" ] && m[$tool]=$med; done < "$tsv"
    best=${m[aria4]} lftp_cell="–"
    if [ -n "${m[lftp4]}" ]; then
      lftp_cell="${m[lftp4]} ms"
      [ "${m[lftp4]}" -lt "$best" ] && best=${m[lftp4]}
    fi
    printf '| %s | %s ms | %s ms | %s ms | %s | %s ms | %s | %s |\n' "${label[$c]}" "${m[ours1]}" "${m[ours4]}" \
      "${m[aria4]}" "$lftp_cell" "${m[curl1]}" \
      "$(awk -v a="${m[ours4]}" -v b="${m[ours1]}" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="${m[ours4]}" -v b="$best" 'BEGIN { printf "%.2f", a / b }')"
    unset m
  done
} > "$out/segments.md"
cat "$out/segments.md"
/usr/bin/python3 "$root/bench/plot_segments.py" "$tsv" "$out/segments.svg" \
  --title "$SERVER, ${RTT} ms round trip, $((CAP / 1000000)) MB/s per connection (medians of $ROUNDS; dots: rounds)"
