#!/usr/bin/env bash
# mail-server-start.sh DIR BASEPORT [USER...] -- a private mail server on 127.0.0.1 for tests
# and demos, everything under DIR, nothing in /etc read or written:
#   BASEPORT    Dovecot IMAP (STARTTLS offered)
#   BASEPORT+1  OpenSMTPD, plain SMTP, no AUTH: delivers by LMTP into Dovecot
#   BASEPORT+2  Dovecot submission (STARTTLS + AUTH), relays to OpenSMTPD
# Users (default: alice bob carol echo device) are USER@localhost; each gets a fresh random
# password in DIR/pass/USER (mode 600); the server keeps only their SHA512-CRYPT hashes.
# The certificate (DIR/cert.pem, CN and SAN localhost / 127.0.0.1) is made at the first start
# and kept for later starts in the same DIR. Stop with mail-server-stop.sh DIR.
# Environment, for federation and limits (all optional):
#   MAIL_DOMAIN=a.test        the users' domain (default localhost; written to DIR/domain)
#   MAIL_RELAY="b.test=PORT"  mail for b.test goes by SMTP to 127.0.0.1:PORT (another
#                             instance's OpenSMTPD); space-separated for several domains
#   MAIL_MAX_SIZE=BYTES       the largest message both services accept (SIZE in EHLO)
#   MAIL_ACL=yes              access control lists: a dovecot-acl file in a mailbox's folder
#                             sets its owner's rights (a session keeps those it found)
#   MAIL_RAWLOG=yes           each IMAP session's commands and answers, in clear and with
#                             times, in DIR/rawlog/USER/*.in and *.out
# Needs root: OpenSMTPD's spool (/var/spool/smtpd) and control socket (/run/smtpd.sock) are
# fixed paths, so each instance runs in a private mount namespace with DIR/spool bound over
# /var/spool and DIR/ctl over /run; the host's own are never touched.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR BASEPORT [USER...]" >&2; exit 2; }
D=$(realpath -m "$1"); P=$2; shift 2
USERS=("$@"); [ ${#USERS[@]} -gt 0 ] || USERS=(alice bob carol echo device)
DOMAIN=${MAIL_DOMAIN:-localhost}
[[ $DOMAIN =~ ^[a-z0-9][a-z0-9.-]*$ ]] || { echo "bad domain: $DOMAIN" >&2; exit 2; }
IMAP=$P; SMTP=$((P + 1)); SUB=$((P + 2)); MAILUID=65534; MAILGID=65534  # nobody:nogroup
for u in "${USERS[@]}"; do
  [[ $u =~ ^[a-z][a-z0-9]*$ ]] || { echo "bad user name: $u" >&2; exit 2; }
done
for tool in dovecot smtpd unshare openssl; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 3; }
done
mkdir -p "$D/run" "$D/state" "$D/mail" "$D/spool/smtpd" "$D/ctl" "$D/pass"
chmod 711 "$D" "$D/spool" "$D/spool/smtpd"  # Dovecot's auth (user dovecot) reads $D/users; mail is written as nobody
chmod 700 "$D/pass"
if [ ! -f "$D/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$D/key.pem" -out "$D/cert.pem" 2>/dev/null
  chmod 600 "$D/key.pem"
fi
: >"$D/users"; : >"$D/vusers"; : >"$D/userbase"
for u in "${USERS[@]}"; do
  mkdir -p "$D/mail/$u"; chown $MAILUID:$MAILGID "$D/mail/$u"
  if [ ! -f "$D/pass/$u" ]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$D/pass/$u")
  fi
  hash=$(openssl passwd -6 -stdin <"$D/pass/$u")
  echo "$u:{SHA512-CRYPT}$hash:$MAILUID:$MAILGID::$D/mail/$u::" >>"$D/users"
  echo "$u@$DOMAIN $u" >>"$D/vusers"
  echo "$u $MAILUID:$MAILGID:$D/mail/$u" >>"$D/userbase"
done
cat >"$D/dovecot.conf" <<CONF
instance_name = tarnmail-$P
base_dir = $D/run
state_dir = $D/state
log_path = $D/dovecot.log
protocols = imap lmtp submission
hostname = localhost
submission_relay_host = 127.0.0.1
submission_relay_port = $SMTP
submission_relay_trusted = yes
listen = 127.0.0.1
ssl = yes
ssl_cert = <$D/cert.pem
ssl_key = <$D/key.pem
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_username_format = %Ln
passdb {
  driver = passwd-file
  args = $D/users
}
userdb {
  driver = passwd-file
  args = $D/users
}
mail_location = maildir:$D/mail/%n
first_valid_uid = $MAILUID
mail_fsync = never
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP
  }
  inet_listener imaps {
    port = 0
  }
}
service submission-login {
  inet_listener submission {
    address = 127.0.0.1
    port = $SUB
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
protocol imap {
  mail_max_userip_connections = 50
}
CONF
cat >"$D/smtpd.conf" <<CONF
table vusers file:$D/vusers
table ubase file:$D/userbase
listen on 127.0.0.1 port $SMTP hostname localhost
action "dove" lmtp "$D/run/lmtp" rcpt-to virtual <vusers> userbase <ubase>
match from any for domain "$DOMAIN" action "dove"
CONF
# Federation and limits (see the environment above).
echo "$DOMAIN" >"$D/domain"
for relay in ${MAIL_RELAY:-}; do
  rdomain=${relay%%=*}; rport=${relay#*=}
  [[ $rdomain =~ ^[a-z0-9][a-z0-9.-]*$ && $rport =~ ^[0-9]+$ ]] ||
    { echo "bad MAIL_RELAY entry: $relay" >&2; exit 2; }
  echo "action \"to_$rdomain\" relay host smtp+notls://127.0.0.1:$rport" >>"$D/smtpd.conf"
  echo "match from any for domain \"$rdomain\" action \"to_$rdomain\"" >>"$D/smtpd.conf"
done
if [ -n "${MAIL_MAX_SIZE:-}" ]; then
  [[ $MAIL_MAX_SIZE =~ ^[0-9]+$ ]] || { echo "bad MAIL_MAX_SIZE" >&2; exit 2; }
  sed -i "1i smtp max-message-size $MAIL_MAX_SIZE" "$D/smtpd.conf"
  echo "submission_max_mail_size = $MAIL_MAX_SIZE" >>"$D/dovecot.conf"
fi
if [ "${MAIL_ACL:-}" = yes ]; then
  printf 'mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile:cache_secs=0\n}\n' \
    >>"$D/dovecot.conf"
fi
if [ "${MAIL_RAWLOG:-}" = yes ]; then
  for u in "${USERS[@]}"; do
    mkdir -p "$D/rawlog/$u"; chown $MAILUID:$MAILGID "$D/rawlog/$u"
  done
  printf 'protocol imap {\n  rawlog_dir = %s/rawlog/%%u\n}\n' "$D" >>"$D/dovecot.conf"
fi
dovecot -c "$D/dovecot.conf"
setsid unshare -m --propagation private sh -c 'mount --bind "$1/spool" /var/spool &&
  mount --bind "$1/ctl" /run && exec smtpd -d -f "$1/smtpd.conf"' sh "$D" \
  >"$D/smtpd.log" 2>&1 </dev/null &
echo $! >"$D/smtpd.pid"
# Up when both answer their greeting (bash's /dev/tcp: no client tool needed).
greets() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 4 <&3" 2>/dev/null; }
i=0
until [ "$(greets $SMTP)" = "220 " ] && [ "$(greets $IMAP)" = "* OK" ] &&
      [ "$(greets $SUB)" = "220 " ]; do
  i=$((i + 1))
  if [ $i -ge 250 ]; then
    echo "mail server did not come up; see $D/dovecot.log and $D/smtpd.log" >&2
    "$(dirname "$0")/mail-server-stop.sh" "$D" fast || true
    exit 1
  fi
  sleep 0.02
done
echo "up: imap=$IMAP smtp=$SMTP submission=$SUB dir=$D"
