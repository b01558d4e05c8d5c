#!/bin/bash
# A private cupsd for the tests: no systemd; all state under $CUPS_CI_DIR (except the
# cups-pdf config, whose folder is fixed inside that backend; stop removes it).
#   cups-ci.sh start     lay out $CUPS_CI_DIR and start cupsd (unix socket + a loopback port)
#   cups-ci.sh queues    add the test queues (needs a started server)
#   cups-ci.sh stop      stop that cupsd by its pid
#   cups-ci.sh env       print the KEY=VALUE lines clients need
# CUPS_CI_HISTORY=No at start: a server that keeps no job history (PreserveJobHistory).
# Runs as root (cupsd runs backends as user lp and needs root to switch to it).
set -euo pipefail
D=${CUPS_CI_DIR:?set CUPS_CI_DIR to an empty folder}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export CUPS_SERVER=$D/run/cups.sock
# cups-pdf finds its config as /etc/cups/cups-pdf-<NAME>.conf for device URI cups-pdf:/<NAME>;
# the name is unique per server folder so that several servers can run side by side.
PDFNAME=tw$(printf '%s' "$D" | md5sum | cut -c1-10)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

layout() {
  local port=$1
  rm -rf "$D"; mkdir -p "$D"/{etc/ppd,etc/ssl,spool/tmp,run,cache,log,out,pdf,simfault,sb/backend}
  chmod 0755 "$D" "$D"/{etc,run,cache,log,sb,sb/backend}
  chmod 1777 "$D"/out "$D"/pdf
  chmod 0777 "$D"/simfault   # not sticky: the backend (lp) removes the clear files the tests (root) make
  cp /etc/cups/raw.types /etc/cups/raw.convs "$D/etc/" 2>/dev/null || true
  # private ServerBin: system filters and daemons by symlink, backends picked one by one
  for x in cgi-bin daemon driver filter monitor notifier; do ln -s /usr/lib/cups/$x "$D/sb/$x"; done
  for b in ipp socket cups-pdf; do ln -s /usr/lib/cups/backend/$b "$D/sb/backend/$b"; done
  install -m 0755 "$HERE/simfault" "$D/sb/backend/simfault"
  # usb: the test backend stands in, so a usb:// queue never reaches a real device
  install -m 0755 "$HERE/simfault" "$D/sb/backend/usb"
  cat > "$D/etc/cups-files.conf" <<CONF
ServerRoot $D/etc
ServerBin $D/sb
RequestRoot $D/spool
TempDir $D/spool/tmp
StateDir $D/run
CacheDir $D/cache
AccessLog $D/log/access_log
ErrorLog $D/log/error_log
PageLog $D/log/page_log
FileDevice Yes
User lp
Group lp
SystemGroup root
SetEnv SIMFAULT_DIR $D/simfault
CONF
  # The stock policy: over the unix socket root is an administrator (PeerCred); nothing
  # over TCP is let in for admin operations.
  cat > "$D/etc/cupsd.conf" <<CONF
LogLevel ${CUPS_CI_LOGLEVEL:-info}
MaxLogSize 0
Listen $D/run/cups.sock
Listen 127.0.0.1:$port
Browsing No
WebInterface No
DefaultAuthType Basic
IdleExitTimeout 0
JobRetryInterval 1
JobRetryLimit 2
PreserveJobHistory ${CUPS_CI_HISTORY:-Yes}
MaxJobs 0
ErrorPolicy retry-job
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  if [ -w /etc/cups ]; then
    cat > "/etc/cups/cups-pdf-$PDFNAME.conf" <<CONF
Out $D/pdf
AnonDirName $D/pdf
Spool $D/spool/cups-pdf
Log $D/log
UserUMask 0000
Grp lp
CONF
  fi
}

# lpstat -r exits 0 also when it finds no scheduler, so read what it says
answering() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

start() {
  local port=${CUPS_CI_PORT:-$(free_port)}
  layout "$port"
  echo "$port" > "$D/port"
  cupsd -f -c "$D/etc/cupsd.conf" -s "$D/etc/cups-files.conf" </dev/null >"$D/log/stdout" 2>&1 &
  echo $! > "$D/cupsd.pid"
  for _ in $(seq 1 500); do
    answering && return 0
    sleep 0.01
  done
  echo "cupsd did not answer" >&2; cat "$D/log/error_log" "$D/log/stdout" >&2 || true
  stop
  return 1
}

# restart: start cupsd again on the same folder, port and queues (after a stop or a kill)
restart() {
  cupsd -f -c "$D/etc/cupsd.conf" -s "$D/etc/cups-files.conf" </dev/null >>"$D/log/stdout" 2>&1 &
  echo $! > "$D/cupsd.pid"
  for _ in $(seq 1 500); do
    answering && return 0
    sleep 0.01
  done
  echo "cupsd did not answer" >&2; stop keep-pdf; return 1
}

queues() {
  local ppd=$HERE/passthru.ppd
  # A PPD-less raw queue on a file: URI writes nothing (file: needs at least one filter),
  # so the file and capture queues use the pass-through PPD.
  lpadmin -p capture -E -v simfault:/ok -P "$ppd"
  lpadmin -p rawfile -E -v "file://$D/out/rawfile.out" -P "$ppd"
  if [ -f "/etc/cups/cups-pdf-$PDFNAME.conf" ] && [ -f /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd ]; then
    lpadmin -p pdf -E -v "cups-pdf:/$PDFNAME" -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
  fi
  # raster drivers of the kinds shops run: CUPS makes their raster with pdftopdf then
  # gstoraster or pdftoraster (8-bit sRGB / sGray, Letter without margins); a job already
  # in CUPS raster goes to the device as it is. raster-pwg takes PWG raster only.
  local r
  for r in gs300 gs600 pdf300 pdf600 pwg300; do
    lpadmin -p "raster-$r" -E -v simfault:/ok -P "$HERE/raster-$r.ppd"
  done
  lpadmin -p plain -E -v simfault:/ok                 # raw, no PPD: no capabilities declared
  lpadmin -p jam   -E -v simfault:/jam
  lpadmin -p empty -E -v simfault:/empty
  lpadmin -p door  -E -v simfault:/door
  lpadmin -p toner -E -v simfault:/toner
  lpadmin -p fail  -E -v simfault:/fail -o printer-error-policy=abort-job
  lpadmin -p failstop -E -v simfault:/fail -o printer-error-policy=stop-printer
  lpadmin -p offline -E -v simfault:/offline
  lpadmin -p stop  -E -v simfault:/stop
  lpadmin -p hold  -E -v simfault:/hold
  lpadmin -p wait  -E -v simfault:/wait
  lpadmin -p purge -E -v simfault:/wait
  lpadmin -p pausable -E -v simfault:/ok
  lpadmin -p notify -E -v simfault:/ok
  # the spool tracker's own queues: each test that blocks or stops one has its own
  lpadmin -p track-jam -E -v simfault:/jam
  lpadmin -p track-stop -E -v simfault:/ok
  lpadmin -p track-lastjam -E -v simfault:/lastjam
  lpadmin -p track-wait -E -v simfault:/wait
  lpadmin -p track-fail -E -v simfault:/fail -o printer-error-policy=abort-job
  lpadmin -p usbq  -E -v "usb://Test/Printer%20One?serial=TW0001"
  cupsdisable usbq                                    # device presence only; never printed to
  lpadmin -d capture
}

stop() {
  [ -f "$D/cupsd.pid" ] || { rm -f "/etc/cups/cups-pdf-$PDFNAME.conf"; return 0; }
  local pid; pid=$(cat "$D/cupsd.pid")
  kill -TERM "$pid" 2>/dev/null || true
  # a dead cupsd may linger as a zombie until it is reaped, so look at its state, not kill -0
  alive() { local s; s=$(awk '/^State:/{print $2}' /proc/"$1"/status 2>/dev/null); [ -n "$s" ] && [ "$s" != Z ]; }
  for _ in $(seq 1 500); do alive "$pid" || break; sleep 0.01; done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$D/cupsd.pid"
  [ "${1:-}" = keep-pdf ] || rm -f "/etc/cups/cups-pdf-$PDFNAME.conf"
}

case "${1:-}" in
  start) start ;;
  restart) restart ;;
  queues) queues ;;
  stop) stop ;;
  env) echo "CUPS_SERVER=$CUPS_SERVER"; echo "TW_CUPS_DIR=$D" ;;
  *) echo "usage: $0 start|restart|queues|stop|env" >&2; exit 2 ;;
esac
