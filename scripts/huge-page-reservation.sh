# Sourced by the fio comparison scripts. Reads into huge-page buffers cost far less than reads into
# small pages on some machines (virtualised disks above all), and Corvane's read pools use huge
# pages, so fio is also run with huge-page buffers (--iomem=shmhuge) as the like-for-like anchor.
# That needs pages reserved in /proc/sys/vm/nr_hugepages: reserve_huge_pages BYTES reserves enough
# (root only) and sets fio_huge_pages=1 when it could; the previous reservation returns on exit.
fio_huge_pages=0
huge_pages_before=""
reserve_huge_pages() {
  local bytes=$1 size_kib pages
  size_kib=$(awk '/^Hugepagesize:/ {print $2}' /proc/meminfo)
  [[ -n $size_kib && -w /proc/sys/vm/nr_hugepages ]] || return 0
  pages=$(((bytes / 1024 + size_kib - 1) / size_kib + 4))
  huge_pages_before=$(cat /proc/sys/vm/nr_hugepages)
  ((pages > huge_pages_before)) || { fio_huge_pages=1; return 0; }
  # Free memory cut into small pieces holds few huge pages: gather it first.
  [[ -w /proc/sys/vm/compact_memory ]] && echo 1 >/proc/sys/vm/compact_memory 2>/dev/null
  echo "$pages" >/proc/sys/vm/nr_hugepages 2>/dev/null || return 0
  (($(cat /proc/sys/vm/nr_hugepages) >= pages)) && fio_huge_pages=1
  return 0
}
release_huge_pages() {
  [[ -n $huge_pages_before ]] && echo "$huge_pages_before" >/proc/sys/vm/nr_hugepages 2>/dev/null
  return 0
}
