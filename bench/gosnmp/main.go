// gosnmp_bench: gosnmp, a Go SNMP library, as a client of the same agents
// as client_bench, so that its figures stand beside ours and Net-SNMP's
// (scripts/compare_bench.sh builds and runs it; Go is not part of the
// project's build).
//
//	gosnmp_bench -target HOST:PORT [-oid OID] [-requests N] [-goroutines 1,2,4,8,64]
//	gosnmp_bench -target HOST:PORT -count N
//	gosnmp_bench -target HOST:PORT -shared G [-requests N] [-limit SECONDS]
//	gosnmp_bench -trap-listen -traps N
//	gosnmp_bench -trap-send HOST:PORT -traps N
//
// The first form measures synchronous SNMPv1 Gets of one binding, N for
// each goroutine count G, shared out among G goroutines at once, each with a
// GoSNMP value (and so a socket) of its own, which is how gosnmp is used
// concurrently: G = 1 is one value's synchronous rate, 64 goroutines are its
// form of 64 requests in flight. One line a measurement: requests per second
// and the processor time of the whole process (user and kernel, getrusage)
// per request.
//
// "-count N" makes N Gets after the set-up and nothing else, for an
// instruction counter (the difference of two counts divided by the
// difference of N is the cost of one request).
//
// "-shared G" has G goroutines use ONE GoSNMP value at once, each asking for
// names of its own (OID.g.i), and counts the answers that were right, that
// carried another request's name, and the errors by their text; every
// request gives up after 100 ms and the whole after -limit seconds. Built
// with -race, the race detector reports what it sees on standard error.
//
// "-trap-listen" receives SNMPv1 traps with gosnmp's TrapListener on a free
// port of 127.0.0.1 and prints "ready PORT", then, once -traps traps are in
// (or nothing came for a second), "done COUNT LAST_NS CPU_US" as
// trap_bench's receivers do; "-trap-send" sends -traps copies of one SNMPv1
// trap as fast as it can and prints "sent COUNT START_NS" (times on
// CLOCK_MONOTONIC).
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	"github.com/gosnmp/gosnmp"
)

var (
	target     = flag.String("target", "", "the agent, HOST:PORT")
	oid        = flag.String("oid", ".1.3.6.1.2.1.1.1.0", "the name asked for")
	requests   = flag.Int("requests", 20000, "requests of each measurement (of each goroutine)")
	goroutines = flag.String("goroutines", "1,2,4,8,64", "goroutine counts, each with a GoSNMP value of its own")
	count      = flag.Int("count", 0, "only make this many Gets (for an instruction counter)")
	shared     = flag.Int("shared", 0, "goroutines sharing one GoSNMP value")
	limit      = flag.Float64("limit", 10, "seconds the -shared run may take")
	trapListen = flag.Bool("trap-listen", false, "receive traps with TrapListener")
	trapSend   = flag.String("trap-send", "", "send traps to HOST:PORT")
	traps      = flag.Int("traps", 100000, "traps to send or to wait for")
)

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gosnmp_bench: "+format+"\n", args...)
	os.Exit(2)
}

// cpuNs is the processor time of the process so far, user and kernel.
func cpuNs() int64 {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		die("getrusage: %v", err)
	}
	return u.Utime.Nano() + u.Stime.Nano()
}

// session is a connected GoSNMP value for the agent: version 1, community
// "public", one attempt of timeout.
func session(timeout time.Duration) *gosnmp.GoSNMP {
	host, port, err := net.SplitHostPort(*target)
	if err != nil {
		die("-target: %v", err)
	}
	p, err := strconv.Atoi(port)
	if err != nil {
		die("-target: %v", err)
	}
	g := &gosnmp.GoSNMP{
		Target:    host,
		Port:      uint16(p),
		Community: "public",
		Version:   gosnmp.Version1,
		Timeout:   timeout,
		Retries:   0,
		MaxOids:   gosnmp.MaxOids,
	}
	if err := g.Connect(); err != nil {
		die("connect: %v", err)
	}
	return g
}

// get makes one Get of name and checks that the answer is its own.
func get(g *gosnmp.GoSNMP, name string) error {
	r, err := g.Get([]string{name})
	if err != nil {
		return err
	}
	if r.PDUType != gosnmp.GetResponse || r.Error != gosnmp.NoError || len(r.Variables) != 1 ||
		r.Variables[0].Name != name {
		return fmt.Errorf("a wrong answer")
	}
	return nil
}

// measure runs n Gets shared out among k goroutines, each with a value of
// its own, and prints the rate and the processor time per request.
func measure(k, n int) {
	n /= k
	sessions := make([]*gosnmp.GoSNMP, k)
	for i := range sessions {
		sessions[i] = session(2 * time.Second)
		for w := 0; w < 100; w++ { // warm
			if err := get(sessions[i], *oid); err != nil {
				die("warm-up: %v", err)
			}
		}
	}
	var wg sync.WaitGroup
	var failed atomic.Value
	start, cpu := time.Now(), cpuNs()
	for _, g := range sessions {
		wg.Add(1)
		go func(g *gosnmp.GoSNMP) {
			defer wg.Done()
			for i := 0; i < n; i++ {
				if err := get(g, *oid); err != nil {
					failed.Store(err)
					return
				}
			}
		}(g)
	}
	wg.Wait()
	took, used := time.Since(start), cpuNs()-cpu
	if err := failed.Load(); err != nil {
		die("%d goroutines: %v", k, err)
	}
	for _, g := range sessions {
		g.Conn.Close()
	}
	total := float64(k * n)
	fmt.Printf("gosnmp goroutines=%d requests=%d req/s=%.0f cpu_us=%.2f\n", k, k*n,
		total/took.Seconds(), float64(used)/1000/total)
}

// share has g goroutines use one value at once and prints what came of it.
func share(g, n int) {
	s := session(100 * time.Millisecond)
	deadline := time.Now().Add(time.Duration(*limit * float64(time.Second)))
	var mu sync.Mutex
	right, wrong, made := 0, 0, 0
	errs := map[string]int{}
	var wg sync.WaitGroup
	start := time.Now()
	for k := 0; k < g; k++ {
		wg.Add(1)
		go func(k int) {
			defer wg.Done()
			for i := 0; i < n && time.Now().Before(deadline); i++ {
				name := fmt.Sprintf("%s.%d.%d", *oid, k+1, i)
				r, err := s.Get([]string{name})
				mu.Lock()
				made++
				switch {
				case err != nil:
					text := err.Error()
					if at := strings.Index(text, " Stack:"); at >= 0 {
						text = text[:at] // a recovered panic: its first line
					}
					errs[text]++
				case len(r.Variables) == 1 && r.Variables[0].Name == name:
					right++
				default:
					wrong++
				}
				mu.Unlock()
			}
		}(k)
	}
	wg.Wait()
	fmt.Printf("gosnmp shared=%d asked=%d made=%d right=%d wrong=%d errors=%d seconds=%.1f\n",
		g, g*n, made, right, wrong, made-right-wrong, time.Since(start).Seconds())
	texts := make([]string, 0, len(errs))
	for t := range errs {
		texts = append(texts, t)
	}
	sort.Strings(texts)
	for _, t := range texts {
		fmt.Printf("  error x%d: %s\n", errs[t], t)
	}
}

// listen receives traps until *traps are in or none came for a second
// (ten before the first), then prints "done COUNT LAST_NS CPU_US": the
// time of the last receipt on CLOCK_MONOTONIC and the processor time per
// trap.
func listen() {
	l := gosnmp.NewTrapListener()
	l.Params = &gosnmp.GoSNMP{Version: gosnmp.Version1, Community: "public"}
	var got, last int64
	l.OnNewTrap = func(p *gosnmp.SnmpPacket, _ *net.UDPAddr) {
		if p.PDUType != gosnmp.Trap || len(p.Variables) != 1 {
			die("a trap the sender did not send")
		}
		atomic.StoreInt64(&last, monotonicNs())
		atomic.AddInt64(&got, 1)
	}
	port := freePort()
	go func() {
		if err := l.Listen(fmt.Sprintf("127.0.0.1:%d", port)); err != nil {
			die("listen: %v", err)
		}
	}()
	select {
	case <-l.Listening():
	case <-time.After(5 * time.Second):
		die("the listener did not start")
	}
	fmt.Printf("ready %d\n", port)
	cpu := cpuNs()
	idle, seen := time.Now(), int64(0)
	for atomic.LoadInt64(&got) < int64(*traps) {
		time.Sleep(10 * time.Millisecond)
		if n := atomic.LoadInt64(&got); n != seen {
			seen, idle = n, time.Now()
		} else if time.Since(idle) > time.Second && (n > 0 || time.Since(idle) > 10*time.Second) {
			break
		}
	}
	used := cpuNs() - cpu
	l.Close()
	n := atomic.LoadInt64(&got)
	fmt.Printf("done %d %d %.2f\n", n, atomic.LoadInt64(&last), float64(used)/1000/float64(max(n, 1)))
}

// monotonicNs is the time on CLOCK_MONOTONIC, as the C programs beside
// this one read it.
func monotonicNs() int64 {
	var t syscall.Timespec
	if _, _, e := syscall.Syscall(syscall.SYS_CLOCK_GETTIME, 1, uintptr(unsafe.Pointer(&t)), 0); e != 0 {
		die("clock_gettime: %v", e)
	}
	return t.Nano()
}

func max(a, b int64) int64 {
	if a > b {
		return a
	}
	return b
}

// freePort is a UDP port of 127.0.0.1 that was free a moment ago.
func freePort() int {
	c, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		die("no free port: %v", err)
	}
	defer c.Close()
	return c.LocalAddr().(*net.UDPAddr).Port
}

// send sends *traps copies of one SNMPv1 trap (one binding, an 8-byte
// OCTET STRING) to to and prints "sent COUNT START_NS", the time of the
// first send on CLOCK_MONOTONIC.
func send(to string) {
	packet := &gosnmp.SnmpPacket{
		Version:   gosnmp.Version1,
		Community: "public",
		PDUType:   gosnmp.Trap,
		Variables: []gosnmp.SnmpPDU{
			{Name: ".1.3.6.1.4.1.32473.1.1.0", Type: gosnmp.OctetString, Value: "12345678"},
		},
		SnmpTrap: gosnmp.SnmpTrap{
			Enterprise:   ".1.3.6.1.4.1.32473.1",
			AgentAddress: "127.0.0.1",
			GenericTrap:  6,
			SpecificTrap: 1,
		},
	}
	message, err := packet.MarshalMsg()
	if err != nil {
		die("trap not encoded: %v", err)
	}
	c, err := net.Dial("udp", to)
	if err != nil {
		die("dial: %v", err)
	}
	defer c.Close()
	fmt.Printf("sent %d %d\n", *traps, monotonicNs())
	for i := 0; i < *traps; i++ {
		for {
			if _, err := c.Write(message); err == nil {
				break
			} else if !strings.Contains(err.Error(), "no buffer space") {
				die("send: %v", err)
			}
		}
	}
}

func main() {
	flag.Parse()
	switch {
	case *trapListen:
		listen()
	case *trapSend != "":
		send(*trapSend)
	case *target == "":
		die("-target is needed")
	case *count > 0:
		s := session(2 * time.Second)
		for i := 0; i < *count; i++ {
			if err := get(s, *oid); err != nil {
				die("%v", err)
			}
		}
	case *shared > 0:
		share(*shared, *requests)
	default:
		for _, field := range strings.Split(*goroutines, ",") {
			k, err := strconv.Atoi(field)
			if err != nil || k < 1 {
				die("-goroutines: %q", field)
			}
			measure(k, *requests)
		}
	}
}
