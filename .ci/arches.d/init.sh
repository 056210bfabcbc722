#!/bin/busybox sh
# The test machine's first process. For each build named on the kernel's
# command line (BUILDS=arm64,armhf), it plays the scenarios below and
# prints, for each program run, "@@ BUILD SCENARIO ROLE rc=N" and then
# what that program printed, each line as "| LINE".
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs tmp /tmp
ip link set lo up
echo "@@ kernel $(uname -r) $(uname -m)"

# Waits until file holds text, for at most tenths tenths of a second.
wait_for() {
  file=$1 text=$2 tenths=$3 i=0
  while [ $i -lt "$tenths" ] && ! grep -q "$text" "$file" 2>/dev/null; do
    usleep 100000
    i=$((i + 1))
  done
}

report() {
  echo "@@ $1 $2 $3 rc=$4"
  sed 's/^/| /' "$5"
}

# Bounds on each step, never targets: generous, as the machines emulate
# their processors and may share a busy pair of cores. A listener in the
# background, once it has printed its banner.
listener() {
  timeout -s KILL 300 "$@" > L.out 2>&1 &
  pid=$!
  wait_for L.out "Listening on" 1200
}

play() {
  build=$1 program=/opt/$1/osc-echo
  export LD_LIBRARY_PATH=/opt/$1/lib
  cd /tmp && rm -rf ./*

  listener "$program"
  timeout -s KILL 300 "$program" 1 > I.out 2>&1
  initiator=$?
  wait $pid
  report "$build" game listener $? L.out
  report "$build" game initiator $initiator I.out

  for signal in INT TERM; do
    listener "$program"
    sleep 1
    kill -$signal $pid
    wait $pid
    report "$build" SIG$signal listener $? L.out
  done

  listener "$program"
  timeout -s KILL 120 /bin/peer bundle > P.out 2>&1
  wait $pid
  report "$build" bundle listener $? L.out
  report "$build" bundle peer 0 P.out

  # More connections at once than the listener takes: it serves the one
  # it held before them, and a fresh one once they have gone.
  listener "$program"
  timeout -s KILL 240 /bin/peer burst 10000 > P.out 2>&1
  wait $pid
  report "$build" burst listener $? L.out
  report "$build" burst peer 0 P.out

  # The fixture plays an exploited liblo (tests/exploit_fixture.cpp),
  # reporting each step on standard error.
  echo secret > secret
  export OSC_ECHO_EXPLOIT_DIR=/tmp OSC_ECHO_EXPLOIT_SECRET=/tmp/secret
  export OSC_ECHO_EXPLOIT_PORT=9
  listener env LD_PRELOAD=/opt/$1/exploit_fixture.so "$program"
  timeout -s KILL 120 /bin/peer /exploit > P.out 2>&1
  wait $pid
  status=$?
  for left in created shell-ran; do
    [ ! -e "$left" ] || echo "left: $left" >> L.out
  done
  report "$build" exploit listener $status L.out

  listener env LD_PRELOAD=/opt/$1/exploit_fixture.so "$program"
  timeout -s KILL 120 /bin/peer /double-free > P.out 2>&1
  wait $pid
  report "$build" abort listener $? L.out
  unset LD_LIBRARY_PATH
}

IFS=,
set -- $BUILDS
IFS=" "
for build in "$@"; do
  play "$build"
done
echo "@@ done"
poweroff -f
