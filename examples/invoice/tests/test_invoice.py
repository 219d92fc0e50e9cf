from invoice.invoice import Invoice


def make(region="north"):
    inv = Invoice(region)
    inv.add("pen", 1.5, 4)
    inv.add("paper", 4.0, 10)
    return inv


def test_subtotal():
    assert make().subtotal() == 44.0


def test_total_with_tax():
    assert make("north").total() == 52.8
    assert make("free-port").total() == 44.0


def test_summary():
    assert make("south").summary() == "2 lines, total €48.40"


def test_empty_invoice():
    assert Invoice("south").lines == []
